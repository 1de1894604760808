/*
 * Builds a namespaced XML document by appending UTF-8 bytes to a buffer that the caller owns.
 * Opening an element pushes its qualified name on a stack and leaves its start tag without the
 * closing '>', so attributes can still be added. The next child, text or raw bytes supply that
 * '>', and an element that ends before any of them becomes "/>". Every name goes through the
 * prefix lookup, and text and attribute values go through one escaping routine.
 */
#include "davxmlwriter.h"

namespace TLN::TestServer {

namespace {
struct FixedPrefix
{
    QLatin1String ns;
    const char *prefix;
};

// The root declares these; answers use them for nearly every element.
const FixedPrefix FixedPrefixes[] = {
    { QLatin1String("DAV:"), "d" },
    { QLatin1String("http://sabredav.org/ns"), "s" },
    { QLatin1String("http://pellion.org/ns"), "pl" },
    { QLatin1String("http://corvath.org/ns"), "cv" },
    { QLatin1String("http://open-collaboration-services.org/ns"), "oc" },
};

// Returns null for a namespace outside the table, which tells qualifiedName to make up a prefix.
const char *fixedPrefix(const QString &ns)
{
    for (const FixedPrefix &fixed : FixedPrefixes) {
        if (ns == fixed.ns)
            return fixed.prefix;
    }
    return nullptr;
}

// The character ranges of XML 1.0. Surrogates (0xD800 to 0xDFFF) fall in the gap, so an unpaired
// one is dropped by escape().
bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a code point that passed isXmlChar. For example 0x20AC takes the three-byte branch and
// gives E2 82 AC.
void appendUtf8(QByteArray *out, char32_t c)
{
    if (c < 0x80) {
        out->append(char(c));
    } else if (c < 0x800) {
        out->append(char(0xC0 | (c >> 6)));
        out->append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->append(char(0xE0 | (c >> 12)));
        out->append(char(0x80 | ((c >> 6) & 0x3F)));
        out->append(char(0x80 | (c & 0x3F)));
    } else {
        out->append(char(0xF0 | (c >> 18)));
        out->append(char(0x80 | ((c >> 12) & 0x3F)));
        out->append(char(0x80 | ((c >> 6) & 0x3F)));
        out->append(char(0x80 | (c & 0x3F)));
    }
}
} // namespace

DavXmlWriter::DavXmlWriter(QByteArray *out)
    : _out(out)
{ }

void DavXmlWriter::startDocument(const QString &ns, const QString &name)
{
    _out->append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    startElement(ns, name);
    // These land inside the root's start tag, which startElement left open. The root may use one
    // of the prefixes before its declaration, because a declaration holds for the whole tag.
    for (const FixedPrefix &fixed : FixedPrefixes) {
        _out->append(" xmlns:").append(fixed.prefix).append("=\"");
        _out->append(fixed.ns.data(), fixed.ns.size());
        _out->append('"');
    }
}

void DavXmlWriter::endDocument()
{
    while (!_open.isEmpty())
        endElement();
}

QByteArray DavXmlWriter::qualifiedName(const QString &ns, QStringView name, QByteArray *declaration)
{
    QByteArray qualified;
    if (ns.isEmpty()) {
        qualified = name.toUtf8();
    } else if (const char *prefix = fixedPrefix(ns)) {
        qualified = QByteArray(prefix) + ':' + name.toUtf8();
    } else {
        // The counter only grows, so a prefix is not reused within a document. The first unknown
        // namespace gets "n1", and the same namespace on a later element gets "n2" with its own
        // declaration.
        const QByteArray fresh = "n" + QByteArray::number(++_generatedPrefixes);
        qualified = fresh + ':' + name.toUtf8();
        // escape() writes to _out, so _out points at a local buffer for this one value. Otherwise
        // the namespace would land in the document ahead of the element's '<'.
        QByteArray *keep = _out;
        QByteArray value;
        _out = &value;
        escape(ns, true);
        _out = keep;
        declaration->append(" xmlns:" + fresh + "=\"" + value + '"');
    }
    return qualified;
}

void DavXmlWriter::closeStartTag()
{
    if (_startTagOpen) {
        _out->append('>');
        _startTagOpen = false;
    }
}

void DavXmlWriter::startElement(const QString &ns, QStringView name)
{
    // The parent's start tag has to end before the child's '<' is written.
    closeStartTag();
    QByteArray declaration;
    const QByteArray qualified = qualifiedName(ns, name, &declaration);
    _out->append('<').append(qualified).append(declaration);
    // Keeping the full name lets the end tag repeat a generated prefix exactly.
    _open.append(qualified);
    _startTagOpen = true;
}

void DavXmlWriter::writeAttribute(const QString &ns, QStringView name, QStringView value)
{
    // Once the start tag has its '>', an attribute has no place left and is dropped.
    if (!_startTagOpen)
        return;
    QByteArray declaration;
    const QByteArray qualified = qualifiedName(ns, name, &declaration);
    _out->append(declaration).append(' ').append(qualified).append("=\"");
    escape(value, true);
    _out->append('"');
}

void DavXmlWriter::endElement()
{
    // A surplus end call writes nothing.
    if (_open.isEmpty())
        return;
    const QByteArray qualified = _open.takeLast();
    if (_startTagOpen) {
        _out->append("/>");
        _startTagOpen = false;
        return;
    }
    _out->append("</").append(qualified).append('>');
}

void DavXmlWriter::writeEmptyElement(const QString &ns, QStringView name)
{
    startElement(ns, name);
    endElement();
}

void DavXmlWriter::writeTextElement(const QString &ns, QStringView name, QStringView text)
{
    startElement(ns, name);
    writeCharacters(text);
    endElement();
}

void DavXmlWriter::writeCharacters(QStringView text)
{
    // Returning before the start tag is closed lets an element with empty text end as "/>".
    if (text.isEmpty())
        return;
    closeStartTag();
    escape(text, false);
}

// The bytes are not escaped, so they must be well-formed here and use prefixes that are declared
// in them or on an open element. Even empty bytes close the start tag, giving "<a></a>" instead of
// "<a/>".
void DavXmlWriter::writeRaw(const QByteArray &bytes)
{
    closeStartTag();
    _out->append(bytes);
}

void DavXmlWriter::escape(QStringView text, bool attribute)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            switch (unit) {
            case '&':
                _out->append("&amp;");
                continue;
            case '<':
                _out->append("&lt;");
                continue;
            case '>':
                _out->append("&gt;");
                continue;
            case '"':
                _out->append("&quot;");
                continue;
            case '\n':
                // A parser turns a literal line break or tab in an attribute value into a space;
                // the character reference preserves it.
                _out->append(attribute ? "&#10;" : "\n");
                continue;
            case '\r':
                _out->append(attribute ? "&#13;" : "\r");
                continue;
            case '\t':
                _out->append(attribute ? "&#9;" : "\t");
                continue;
            default:
                // The remaining control characters below 0x20 are not allowed in XML 1.0 and are
                // left out.
                if (unit >= 0x20)
                    _out->append(char(unit));
                continue;
            }
        }
        char32_t c = unit;
        // A pair makes one code point: D83D DE00 becomes 0x1F600, and the extra step skips its
        // second half.
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
            ++i;
        }
        if (isXmlChar(c))
            appendUtf8(_out, c);
    }
}

} // namespace TLN::TestServer
