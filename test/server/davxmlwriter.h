#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

namespace TLN::TestServer {

/// Writes WebDAV answers straight into bytes: a listing of a big folder has tens of thousands of
/// elements, and a general XML writer costs more per element than the rest of the answer.
/// The namespaces every answer declares on its root get their fixed prefixes; any other one is
/// declared on the element that uses it. Text and attribute values are escaped, and characters
/// XML cannot carry are left out.
class DavXmlWriter
{
public:
    explicit DavXmlWriter(QByteArray *out);

    /// The XML declaration and the root element, with the namespaces every answer uses.
    void startDocument(const QString &ns, const QString &name);
    /// Closes every element still open.
    void endDocument();

    /// Opens an element; attributes may follow until anything else is written.
    void startElement(const QString &ns, QStringView name);
    void writeAttribute(const QString &ns, QStringView name, QStringView value);
    void endElement();
    void writeEmptyElement(const QString &ns, QStringView name);
    void writeTextElement(const QString &ns, QStringView name, QStringView text);
    void writeCharacters(QStringView text);

    /// Bytes written elsewhere (another writer's output), placed as they are.
    void writeRaw(const QByteArray &bytes);

private:
    /// Writes "prefix:name" (or the bare name in no namespace) for `ns`; a namespace without a
    /// fixed prefix gets a fresh one, whose declaration follows in `declaration`.
    QByteArray qualifiedName(const QString &ns, QStringView name, QByteArray *declaration);
    void closeStartTag();
    void escape(QStringView text, bool attribute);

    QByteArray *_out;
    QList<QByteArray> _open; ///< qualified names of the open elements
    bool _startTagOpen = false;
    int _generatedPrefixes = 0;
};

} // namespace TLN::TestServer
