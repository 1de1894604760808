/*
 * Reads an XML listing token by token from a byte view, answering Unsure for whatever falls
 * outside a narrow subset. Each call of next() looks at the byte at _at and at the stack of open
 * elements, then hands over to startTag(), endTag() or text(). Names, URIs and text stay views
 * into the input bytes, so those must outlive their use; appendText() decodes the latest text run
 * and must come before the next one is read. Unsure is final: it can leave _at in the middle of a
 * tag and _bindings with declarations no element owns.
 */
#include "plainlistingreader.h"

#include <array>
#include <cstring>

namespace TLN {

namespace {

/// What each byte may be: a listing has millions of them, each looked at once or twice.
enum ByteKind : unsigned char {
    // The kinds are separate bits because a byte can have several: a letter is both NameStart and
    // NameChar, a digit is NameChar alone.
    NameStart = 1,
    NameChar = 2,
    /// Ends a plain run of text, or needs a closer look in it.
    TextSpecial = 4,
};

// A colon gets no kind, since readQualifiedName() has to see it to split the prefix off. Bytes
// from 0x80 get no name kind either, so accepted names are pure ASCII.
constexpr std::array<unsigned char, 256> byteKinds()
{
    std::array<unsigned char, 256> kinds {};
    for (int c = 0; c < 256; ++c) {
        unsigned char kind = 0;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
            kind |= NameStart | NameChar;
        if ((c >= '0' && c <= '9') || c == '-' || c == '.')
            kind |= NameChar;
        // '>' is harmless by itself but has to stop the scan, so that text() can look back for
        // "]]".
        if (c < 0x20 || c >= 0x80 || c == '<' || c == '&' || c == '>')
            kind |= TextSpecial;
        kinds[size_t(c)] = kind;
    }
    return kinds;
}

constexpr std::array<unsigned char, 256> ByteKinds = byteKinds();

bool isNameStart(char c)
{
    // Where char is signed, a byte such as 0xC3 is negative and would index before the table
    // without the cast.
    return ByteKinds[static_cast<unsigned char>(c)] & NameStart;
}

bool isNameChar(char c)
{
    return ByteKinds[static_cast<unsigned char>(c)] & NameChar;
}

bool isTextSpecial(char c)
{
    return ByteKinds[static_cast<unsigned char>(c)] & TextSpecial;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Whether `bytes` is UTF-8 that decodes to characters XML allows in text (the control
/// characters are looked at by the caller). Overlong forms, surrogates and the two
/// non-characters U+FFFE and U+FFFF are not.
bool isXmlUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        // Listings are mostly ASCII: eight bytes at a time while none has its high bit set.
        while (end - p >= 8) {
            quint64 word;
            // Copying avoids an unaligned read through a cast pointer. Byte order doesn't matter,
            // as the mask tests the top bit of each of the eight bytes.
            std::memcpy(&word, p, sizeof word);
            if (word & 0x8080808080808080ULL)
                break;
            p += 8;
        }
        if (p == end)
            break;
        const unsigned char c = *p;
        // Reached with fewer than eight bytes left, or with a non-ASCII byte among the next eight.
        // ASCII bytes before it are stepped over singly.
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length = 0;
        char32_t code = 0;
        char32_t least = 0;
        // The lead byte gives the length and the top bits of the character. For 0xC3 0xA9, code
        // starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
        if ((c & 0xe0) == 0xc0) {
            length = 2;
            code = c & 0x1f;
            // The smallest character that needs this length, used to refuse overlong forms: 0xC0
            // 0x80 decodes to 0, which is below 0x80.
            least = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            code = c & 0x0f;
            least = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            code = c & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is refused before its missing bytes are read.
        if (end - p < length)
            return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        // The upper bound is needed because four bytes can encode more than Unicode has: 0xF4 0x90
        // 0x80 0x80 gives 0x110000.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code == 0xfffe
            || code == 0xffff)
            return false;
        p += length;
    }
    return true;
}

/// The character a predefined entity stands for, with the length of the reference; 0 for any
/// other reference.
char16_t predefinedEntity(const char *at, qsizetype available, qsizetype *length)
{
    static const struct
    {
        const char *text;
        qsizetype size;
        char16_t character;
    } entities[] = {
        { "&lt;", 4, u'<' },
        { "&gt;", 4, u'>' },
        { "&amp;", 5, u'&' },
        { "&quot;", 6, u'"' },
        { "&apos;", 6, u'\'' },
    };
    for (const auto &entity : entities) {
        // The size test comes first so that memcmp stays within the available bytes. When nothing
        // matches, *length is left as it was.
        if (available >= entity.size && std::memcmp(at, entity.text, size_t(entity.size)) == 0) {
            *length = entity.size;
            return entity.character;
        }
    }
    return 0;
}

} // namespace

PlainListingReader::PlainListingReader(QByteArrayView xml, QByteArrayView prefix, QByteArrayView namespaceUri)
    : _data(xml.data())
    , _size(xml.size())
    , _givenUri(namespaceUri)
{
    // This binding belongs to no element, so closing elements never removes it. It lets the
    // document use the prefix undeclared, while a declaration inside the document can still shadow
    // it.
    _bindings.push_back({ prefix, namespaceUri });
}

bool PlainListingReader::atSpace() const
{
    return _at < _size && isSpace(_data[_at]);
}

void PlainListingReader::skipSpace()
{
    while (atSpace())
        ++_at;
}

PlainListingReader::Token PlainListingReader::next()
{
    // Set after an end tag and after an empty-element tag. In both cases the element is still on
    // _open, so back() is valid here.
    if (_endPending) {
        _endPending = false;
        const Element element = _open.back();
        _open.pop_back();
        // Drops the declarations this element made, which are the last ones in the list because
        // its children have already removed theirs.
        _bindings.resize(_bindings.size() - size_t(element.bindings));
        _name = element.localName;
        _inGivenNamespace = element.inGivenNamespace;
        _rootClosed = _open.empty();
        return EndElement;
    }
    if (_open.empty()) {
        // Outside the root element: the declaration, white space, then the root, then white
        // space only.
        if (!_prologRead) {
            _prologRead = true;
            // The stream reader decodes what it reads ahead before it reads the tokens in it, so
            // that it refuses a listing with a bad sequence before entries that come earlier.
            if (!isXmlUtf8(QByteArrayView(_data, _size)) || !readDeclaration())
                return Unsure;
        }
        skipSpace();
        // Once the root is closed, further calls keep returning EndOfDocument. Input that runs out
        // before a root, empty input included, is Unsure.
        if (_at == _size)
            return _rootClosed ? EndOfDocument : Unsure;
        if (_rootClosed || _data[_at] != '<')
            return Unsure;
        return startTag();
    }
    if (_at >= _size)
        return Unsure; // the document ends inside an element
    if (_data[_at] != '<')
        return text();
    // A lone '<' as the last byte goes on to startTag(), which finds no name after it and returns
    // Unsure.
    if (_at + 1 < _size && _data[_at + 1] == '/')
        return endTag();
    return startTag();
}

bool PlainListingReader::readDeclaration()
{
    static constexpr QByteArrayView opening = "<?xml";
    // Tests the very start of the input, so this has to run while _at is still 0. After leading
    // white space a declaration isn't recognised here, and startTag() then stops at its '?'.
    if (!QByteArrayView(_data, _size).startsWith(opening))
        return true; // none
    const qsizetype start = _at;
    _at += opening.size();
    if (!atSpace())
        return false; // a processing instruction whose target starts with "xml"
    // On failure _at stays wherever reading stopped, so a caller that treats the attribute as
    // optional must put it back. The value is written only on success.
    const auto pseudoAttribute = [this](QByteArrayView name, QByteArrayView *value) {
        if (!atSpace())
            return false;
        skipSpace();
        if (!QByteArrayView(_data + _at, _size - _at).startsWith(name))
            return false;
        _at += name.size();
        skipSpace();
        if (_at >= _size || _data[_at] != '=')
            return false;
        ++_at;
        skipSpace();
        if (_at >= _size || (_data[_at] != '"' && _data[_at] != '\''))
            return false;
        const char quote = _data[_at++];
        const qsizetype from = _at;
        // Stopping at '<' and '?' keeps a missing closing quote from running on through the
        // document.
        while (_at < _size && _data[_at] != quote && _data[_at] != '<' && _data[_at] != '?')
            ++_at;
        if (_at >= _size || _data[_at] != quote)
            return false;
        *value = QByteArrayView(_data + from, _at - from);
        ++_at;
        return true;
    };
    QByteArrayView value;
    if (!pseudoAttribute("version", &value) || value != "1.0")
        return false;
    qsizetype before = _at;
    if (pseudoAttribute("encoding", &value)) {
        // Case is ignored but the length is exact: "UTF-8" passes, "utf8" does not.
        if (value.size() != 5 || qstrnicmp(value.data(), "utf-8", 5) != 0)
            return false;
    } else {
        _at = before;
    }
    // The order is fixed as version, encoding, standalone. If standalone comes first, the encoding
    // after it is met where "?>" is expected, and the declaration fails.
    before = _at;
    if (pseudoAttribute("standalone", &value)) {
        if (value != "yes" && value != "no")
            return false;
    } else {
        _at = before;
    }
    skipSpace();
    if (_size - _at < 2 || _data[_at] != '?' || _data[_at + 1] != '>')
        return false;
    _at += 2;
    return _at - start <= MaxPieceBytes;
}

// Reads a name with at most one colon, whose offset from the start of the name goes to *colon, or
// -1 without one: "d:href" gives 1. Both parts need a NameStart first, so ":href" and "d:" fail.
bool PlainListingReader::readQualifiedName(QByteArrayView *qualified, qsizetype *colon)
{
    const qsizetype from = _at;
    *colon = -1;
    if (_at >= _size || !isNameStart(_data[_at]))
        return false;
    ++_at;
    for (;;) {
        while (_at < _size && isNameChar(_data[_at]))
            ++_at;
        if (_at >= _size || _data[_at] != ':')
            break;
        if (*colon >= 0)
            return false; // a second colon
        *colon = _at - from;
        ++_at;
        if (_at >= _size || !isNameStart(_data[_at]))
            return false;
    }
    *qualified = QByteArrayView(_data + from, _at - from);
    return true;
}

bool PlainListingReader::resolve(QByteArrayView prefix, QByteArrayView *uri) const
{
    // Searching from the back makes the innermost declaration of a prefix win.
    for (auto it = _bindings.rbegin(); it != _bindings.rend(); ++it) {
        if (it->prefix == prefix) {
            *uri = it->uri;
            return true;
        }
    }
    // No default namespace is in no namespace; an undeclared prefix is an error, the stream
    // reader's to report.
    *uri = QByteArrayView();
    return prefix.isEmpty();
}

PlainListingReader::Token PlainListingReader::startTag()
{
    const qsizetype tagStart = _at;
    ++_at; // '<'
    Element element;
    qsizetype colon = -1;
    if (!readQualifiedName(&element.qualifiedName, &colon))
        return Unsure; // "<!", "<?", or a name beyond what is read here
    // Marks where this element's own declarations begin, for the duplicate check and for the count
    // that next() removes at the end.
    const qsizetype bindingsBefore = qsizetype(_bindings.size());
    bool empty = false;
    for (;;) {
        // White space is required before an attribute but optional before '>' and "/>", so it is
        // noted here and tested only once those are ruled out.
        const bool spaced = atSpace();
        skipSpace();
        if (_at >= _size)
            return Unsure;
        if (_data[_at] == '>') {
            ++_at;
            break;
        }
        if (_data[_at] == '/') {
            if (_at + 1 >= _size || _data[_at + 1] != '>')
                return Unsure;
            _at += 2;
            empty = true;
            break;
        }
        if (!spaced)
            return Unsure;
        QByteArrayView attribute;
        qsizetype attributeColon = -1;
        if (!readQualifiedName(&attribute, &attributeColon))
            return Unsure;
        // Namespace declarations only, each once, to a URI given as plain text.
        QByteArrayView prefix;
        // The default namespace is stored under an empty prefix. For "xmlns:d" the colon is at 5,
        // so the prefix is what follows from 6, "d".
        if (attribute == "xmlns")
            prefix = QByteArrayView("");
        else if (attributeColon == 5 && attribute.startsWith("xmlns"))
            prefix = attribute.sliced(6);
        else
            return Unsure;
        // XML reserves these two prefixes with fixed meanings, so they aren't handled as ordinary
        // bindings.
        if (prefix == "xml" || prefix == "xmlns")
            return Unsure;
        skipSpace();
        if (_at >= _size || _data[_at] != '=')
            return Unsure;
        ++_at;
        skipSpace();
        if (_at >= _size || (_data[_at] != '"' && _data[_at] != '\''))
            return Unsure;
        const char quote = _data[_at++];
        const qsizetype from = _at;
        while (_at < _size && _data[_at] != quote) {
            const auto c = static_cast<unsigned char>(_data[_at]);
            // References and white space such as tabs would change the value when decoded.
            // Refusing them lets the raw bytes be compared directly with _givenUri.
            if (c < 0x20 || c >= 0x80 || c == '<' || c == '&')
                return Unsure;
            ++_at;
        }
        if (_at >= _size)
            return Unsure;
        const QByteArrayView uri(_data + from, _at - from);
        ++_at;
        // An empty URI can undo the default namespace, but a named prefix can't be undeclared this
        // way.
        if (!prefix.isEmpty() && uri.isEmpty())
            return Unsure;
        // Looks at this element's declarations alone, since redeclaring a prefix of an outer
        // element is allowed and shadows it.
        for (qsizetype i = bindingsBefore; i < qsizetype(_bindings.size()); ++i) {
            if (_bindings[size_t(i)].prefix == prefix)
                return Unsure; // declared twice
        }
        _bindings.push_back({ prefix, uri });
    }
    if (_at - tagStart > MaxPieceBytes)
        return Unsure;
    element.bindings = qsizetype(_bindings.size()) - bindingsBefore;
    const QByteArrayView prefix = colon >= 0 ? element.qualifiedName.first(colon) : QByteArrayView("");
    const QByteArrayView local = colon >= 0 ? element.qualifiedName.sliced(colon + 1) : element.qualifiedName;
    if (prefix == "xml" || prefix == "xmlns")
        return Unsure;
    QByteArrayView uri;
    // Has to wait until the attributes are read, because a tag may use a prefix it declares
    // itself, as in <d:a xmlns:d="u">.
    if (!resolve(prefix, &uri))
        return Unsure;
    element.localName = QLatin1StringView(local.data(), local.size());
    // The URI decides, not the prefix, so a document may bind another prefix to the given
    // namespace and still match.
    element.inGivenNamespace = uri == _givenUri;
    _name = element.localName;
    _inGivenNamespace = element.inGivenNamespace;
    _open.push_back(element);
    // For <a/> this call returns StartElement and the following next() returns the matching
    // EndElement.
    _endPending = empty;
    return StartElement;
}

PlainListingReader::Token PlainListingReader::endTag()
{
    const qsizetype tagStart = _at;
    _at += 2; // "</"
    QByteArrayView qualified;
    qsizetype colon = -1;
    if (!readQualifiedName(&qualified, &colon))
        return Unsure;
    skipSpace();
    if (_at >= _size || _data[_at] != '>')
        return Unsure;
    ++_at;
    // The names are compared as written, prefix included. next() calls this method only with an
    // element open, so back() exists.
    if (_at - tagStart > MaxPieceBytes || qualified != _open.back().qualifiedName)
        return Unsure;
    // Leaves the closing to the branch at the top of next(), shared with empty-element tags, so
    // the stacks are unwound in one place.
    _endPending = true;
    return next();
}

PlainListingReader::Token PlainListingReader::text()
{
    // One run reaches up to the next '<', and white space between tags is reported as Characters
    // too. The two flags tell appendText() which conversion is enough.
    const qsizetype from = _at;
    _textHasEntities = false;
    _textIsAscii = true;
    while (_at < _size && _data[_at] != '<') {
        if (!isTextSpecial(_data[_at])) {
            ++_at;
            continue;
        }
        const auto c = static_cast<unsigned char>(_data[_at]);
        if (c < 0x20) {
            // Line ends are normalised and control characters refused by the stream reader.
            if (c != '\t' && c != '\n')
                return Unsure;
        } else if (c >= 0x80) {
            // The sequences were checked over the whole input before the first tag, so noting that
            // there are some is enough.
            _textIsAscii = false;
        } else if (c == '&') {
            qsizetype length = 0;
            // Numeric references such as "&#38;" end here as well, since only the five predefined
            // names are known.
            if (!predefinedEntity(_data + _at, _size - _at, &length))
                return Unsure;
            _textHasEntities = true;
            // Jumps past the ';' so the reference's own bytes aren't examined again.
            _at += length;
            continue;
        } else if (c == '>' && _at - from >= 2 && _data[_at - 1] == ']' && _data[_at - 2] == ']') {
            return Unsure; // "]]>" is not allowed in text
        }
        ++_at;
    }
    _text = QByteArrayView(_data + from, _at - from);
    // Text has to end at a '<', because an element is still open. The limit counts raw bytes, with
    // references not yet decoded.
    if (_at >= _size || _text.size() > MaxPieceBytes)
        return Unsure;
    return Characters;
}

void PlainListingReader::appendText(QString &to) const
{
    // Without references the run converts in one piece. For ASCII, Latin-1 and UTF-8 give the same
    // characters, and Latin-1 needs no decoding.
    if (!_textHasEntities) {
        if (_textIsAscii)
            to.append(QLatin1StringView(_text.data(), _text.size()));
        else
            to.append(QString::fromUtf8(_text));
        return;
    }
    qsizetype from = 0;
    // Pieces are cut at '&' and after ';', both ASCII, so no multi-byte sequence is split between
    // two conversions.
    const auto flush = [&](qsizetype until) {
        const QByteArrayView piece = _text.sliced(from, until - from);
        if (_textIsAscii)
            to.append(QLatin1StringView(piece.data(), piece.size()));
        else
            to.append(QString::fromUtf8(piece));
    };
    for (qsizetype i = 0; i < _text.size(); ++i) {
        if (_text[i] != '&')
            continue;
        flush(i);
        qsizetype length = 0;
        // text() has already accepted each '&' in this run as a predefined entity, so a match is
        // certain and length gets set.
        to.append(QChar(predefinedEntity(_text.data() + i, _text.size() - i, &length)));
        // The loop's own ++i supplies the last step. In "a&lt;b", i is 1 and length 4, so i
        // becomes 4 and from 5, where "b" starts.
        i += length - 1;
        from = i + 1;
    }
    // Appends what follows the last reference, which is nothing when the run ends with one.
    flush(_text.size());
}

} // namespace TLN
