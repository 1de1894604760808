#pragma once

#include <QByteArrayView>
#include <QLatin1StringView>
#include <QString>

#include <vector>

namespace TLN {

/// The elements and text of a listing as servers write it, read straight from its bytes: UTF-8,
/// elements that declare namespaces and nothing else, text with the five predefined entities.
///
/// The stream reader decodes every character of a listing into its buffers one at a time, which
/// makes reading the listings of a big tree cost more than fetching them. This reader never
/// decides anything it is unsure of: where a document holds more than that (a DTD, a comment, a
/// processing instruction, CDATA, a character reference, any other attribute, a name beyond
/// ASCII, a carriage return, a very long piece) or is not well-formed, it says `Unsure`, and the
/// document is the stream reader's to read, with all of its rules. Whatever it reads up to that
/// point is exactly what the stream reader reads there.
class PlainListingReader
{
public:
    enum Token {
        StartElement,
        EndElement,
        Characters,
        /// After the root element closed, with nothing but white space behind it.
        EndOfDocument,
        /// Not read here: the stream reader takes the document over.
        Unsure,
    };

    /// `prefix` is bound to `namespaceUri` outside the document, as the stream reader's extra
    /// namespace declaration binds it.
    PlainListingReader(QByteArrayView xml, QByteArrayView prefix, QByteArrayView namespaceUri);

    Token next();
    /// The local name of the element just started or ended.
    [[nodiscard]] QLatin1StringView name() const { return _name; }
    /// Whether that element belongs to the namespace given to the constructor.
    [[nodiscard]] bool inGivenNamespace() const { return _inGivenNamespace; }
    /// The text just read, decoded, appended to `to`.
    void appendText(QString &to) const;

    /// The longest piece (a tag, a run of text) read here; the stream reader reads longer ones
    /// through its own bound.
    static constexpr qsizetype MaxPieceBytes = 256 * 1024;

private:
    struct Binding
    {
        QByteArrayView prefix;
        QByteArrayView uri;
    };
    struct Element
    {
        QByteArrayView qualifiedName;
        QLatin1StringView localName;
        bool inGivenNamespace = false;
        /// The bindings it declares, on top of `_bindings`.
        qsizetype bindings = 0;
    };

    Token startTag();
    Token endTag();
    Token text();
    bool readDeclaration();
    bool readQualifiedName(QByteArrayView *qualified, qsizetype *colon);
    bool resolve(QByteArrayView prefix, QByteArrayView *uri) const;
    void skipSpace();
    [[nodiscard]] bool atSpace() const;

    const char *_data;
    qsizetype _size;
    qsizetype _at = 0;
    QByteArrayView _givenUri;
    std::vector<Binding> _bindings;
    std::vector<Element> _open;
    bool _prologRead = false;
    bool _rootClosed = false;
    bool _endPending = false;

    QLatin1StringView _name;
    bool _inGivenNamespace = false;
    QByteArrayView _text;
    bool _textHasEntities = false;
    bool _textIsAscii = true;
};

} // namespace TLN
