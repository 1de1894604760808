/*
 * Sends one HTTP request, blocks until the reply is complete and hands back a plain Answer that a
 * test can compare. send() goes through QNetworkAccessManager and runs a local event loop, while
 * sendRaw() writes the request bytes to a socket itself. parseMultistatus() turns the body of a
 * PROPFIND answer into a Listing. Set base before the first call, since both senders take their
 * target from it.
 */
#pragma once

// A small synchronous HTTP client for the server's own tests.

#include <QBuffer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QXmlStreamReader>

namespace TLN::TestServer {

struct Answer
{
    // Stays 0 when no HTTP response arrived, for example after a refused connection.
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // send() stores the names in lower case, which is why header() lowers the name it looks up;
    // sendRaw() leaves this map empty.
    QHash<QByteArray, QByteArray> headers;
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

/// A PROPFIND listing reduced to what the tests compare: path -> property local name -> text.
using Listing = QMap<QString, QMap<QString, QString>>;

inline Listing parseMultistatus(const QByteArray &body)
{
    Listing out;
    QXmlStreamReader reader(body);
    QString href;
    bool ok = false;
    QMap<QString, QString> props;
    // Properties are gathered per propstat and merged at its end tag, because the status that
    // decides whether they count may follow the prop element.
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            if (reader.name() == QLatin1String("href")) {
                href = QUrl::fromPercentEncoding(reader.readElementText().toUtf8());
            } else if (reader.name() == QLatin1String("propstat")) {
                props.clear();
            } else if (reader.name() == QLatin1String("status")) {
                ok = reader.readElementText().contains(QLatin1String("200"));
            } else if (reader.name() != QLatin1String("prop") && reader.name() != QLatin1String("response")
                && reader.name() != QLatin1String("multistatus")) {
                // Child elements are rendered as "<name>", as a listing client renders them.
                const QString name = reader.name().toString();
                QString text;
                // Reads up to the end tag of the property itself: depth is 1 for the open property
                // and reaches 0 there. Consuming the children here also keeps a nested href from
                // being taken for the path of the response.
                for (int depth = 1; depth > 0 && !reader.atEnd();) {
                    reader.readNext();
                    if (reader.isStartElement()) {
                        ++depth;
                        text += QLatin1Char('<') + reader.name().toString() + QLatin1Char('>');
                    } else if (reader.isEndElement()) {
                        --depth;
                    } else if (reader.isCharacters()) {
                        text += reader.text().toString();
                    }
                }
                props.insert(name, text);
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("propstat") && ok) {
            for (auto it = props.begin(); it != props.end(); ++it)
                out[href].insert(it.key(), it.value());
        } else if (reader.isEndElement() && reader.name() == QLatin1String("response")) {
            out[href]; // present even without 200 properties
        }
    }
    return out;
}

struct HttpClient
{
    QNetworkAccessManager nam;
    QUrl base;

    Answer send(const QByteArray &method, const QString &path, const QByteArray &body = {},
        const QList<QPair<QByteArray, QByteArray>> &headers = {}, const QString &user = QStringLiteral("alice"),
        const QString &password = QStringLiteral("secret"))
    {
        QUrl url(base.toString() + path, QUrl::StrictMode);
        // Strict parsing refuses characters that are not allowed in a URL; the fallback parses the
        // same text tolerantly, which encodes them.
        if (!url.isValid())
            url = QUrl::fromEncoded(base.toEncoded() + path.toUtf8());
        QNetworkRequest request(url);
        if (!user.isEmpty())
            request.setRawHeader("Authorization", "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64());
        // Set after Authorization, so a caller can replace that header by passing its own; an
        // empty user sends none at all.
        for (const auto &header : headers)
            request.setRawHeader(header.first, header.second);
        QBuffer *buffer = new QBuffer;
        buffer->setData(body);
        buffer->open(QIODevice::ReadOnly);
        QNetworkReply *reply = nam.sendCustomRequest(request, method, buffer);
        // The network manager does not take ownership of the body device, which must live until
        // the upload ends, so the reply becomes its parent and deletes it.
        buffer->setParent(reply);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.error = reply->error();
        for (const auto &pair : reply->rawHeaderPairs())
            answer.headers.insert(pair.first.toLower(), pair.second);
        reply->deleteLater();
        return answer;
    }

    /// Sends bytes as they are, so that no client library normalises the path first.
    Answer sendRaw(const QByteArray &method, const QByteArray &path, const QByteArray &extraHeaders = {},
        const QByteArray &body = {})
    {
        QTcpSocket socket;
        socket.connectToHost(base.host(), base.port());
        if (!socket.waitForConnected(5000))
            return {};
        // Each line in extraHeaders must end in CRLF itself, because the blank line that ends the
        // header block follows directly.
        socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Basic "
            + QByteArray("alice:secret").toBase64() + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
            + extraHeaders + "\r\n" + body);
        QByteArray all;
        // "Connection: close" lets the server end this loop by closing the socket; otherwise it
        // ends after five seconds without data.
        while (socket.waitForReadyRead(5000))
            all += socket.readAll();
        all += socket.readAll();
        Answer answer;
        // In "HTTP/1.1 200 OK" the three digits of the code start at offset 9.
        answer.status = all.mid(9, 3).toInt();
        answer.body = all.mid(all.indexOf("\r\n\r\n") + 4);
        return answer;
    }
};

} // namespace TLN::TestServer
