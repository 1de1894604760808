/*
 * Sends the client's WebDAV and API requests and turns the answers into signals. A job builds its
 * request in start() or startRequest(), and its finished() reads the reply and emits the outcome.
 * Folder listings take the longest way: LsColJob gathers the body piece by piece under a growing
 * bound, a quick reader goes over the bytes, and a stream reader starts again from the first byte
 * where the quick one gives up. The second reading passes over the entries and folders that were
 * handed on already, so both readers have to count them at the same points. The smaller answers
 * are read whole in finished(), as a DOM, an XML stream or JSON.
 */
#include "networkjobs.h"

#include "accessmanager.h"
#include "account.h"
#include "filesystem.h"
#include "plainlistingreader.h"
#include "utility.h"

#include <utility>

#include <QBuffer>
#include <QCoreApplication>
#include <QDomDocument>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QXmlStreamReader>

// The categories start at info level, so the qCDebug() lines below, the request bodies of the API
// jobs among them, stay silent until a logging rule turns them on.
Q_LOGGING_CATEGORY(lcLsColJob, "corvath.sync.networkjob.lscol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropfindJob, "corvath.sync.networkjob.propfind", QtInfoMsg)
Q_LOGGING_CATEGORY(lcProppatchJob, "corvath.sync.networkjob.proppatch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMkColJob, "corvath.sync.networkjob.mkcol", QtInfoMsg)
Q_LOGGING_CATEGORY(lcEtagJob, "corvath.sync.networkjob.etag", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSimpleFileJob, "corvath.sync.networkjob.simplefilejob", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSimpleApiJob, "corvath.sync.networkjob.simpleapi", QtInfoMsg)
Q_LOGGING_CATEGORY(lcJsonApiJob, "corvath.sync.networkjob.jsonapi", QtInfoMsg)

namespace TLN {

namespace {
// The stream readers below compare elements with this URI, not with a prefix, so a server may bind
// whatever prefix it likes to it.
const QString DavNs = QStringLiteral("DAV:");

/// One property element of a PROPFIND body; `plPrefix` when the body binds "pl".
QByteArray propertyLine(const QByteArray &prop, bool plPrefix)
{
    // A namespace can hold colons itself, so the last one splits: "urn:x:size" gives the namespace
    // "urn:x" and the name "size".
    const int colIdx = prop.lastIndexOf(':');
    // A name without a colon counts as a DAV: property: "getetag" becomes "<d:getetag />", with
    // the "d" that propfindBody() binds in the root.
    if (colIdx < 0)
        return "    <d:" + prop + " />\n";
    const QByteArray ns = prop.left(colIdx);
    const QByteArray name = prop.mid(colIdx + 1);
    if (plPrefix && ns == DavNamespace::Pl)
        return "    <pl:" + name + " />\n";
    // The element declares its own default namespace, so this form needs no prefix from the root
    // and works in either kind of body.
    return "    <" + name + " xmlns=\"" + ns + "\" />\n";
}

QByteArray propfindBody(const QList<QByteArray> &properties, bool plPrefix)
{
    // An empty list is still sent, as a well-formed request with an empty prop element; the log
    // line is the sole sign of it.
    if (properties.isEmpty())
        qCWarning(lcLsColJob) << "Propfind with no properties!";
    QByteArray propStr;
    for (const QByteArray &prop : properties)
        propStr += propertyLine(prop, plPrefix);
    // The root has to bind "pl" exactly when propertyLine() may write it. An unbound prefix would
    // make the body malformed for a parser that knows namespaces.
    const QByteArray root = plPrefix
        ? QByteArray("<d:propfind xmlns:d=\"DAV:\" xmlns:pl=\"") + DavNamespace::Pl + "\">\n"
        : QByteArray("<d:propfind xmlns:d=\"DAV:\">\n");
    return "<?xml version=\"1.0\" ?>\n" + root + "  <d:prop>\n" + propStr + "  </d:prop>\n</d:propfind>\n";
}

// The buffer becomes a child of `parent`, here the job, and so lives until the job goes. The
// upload reads from it after start() has returned, so a buffer on the stack would not do.
QBuffer *bodyDevice(const QByteArray &data, QObject *parent)
{
    auto buf = new QBuffer(parent);
    // The data goes in before open(), because QBuffer ignores setData() on an open buffer. It
    // holds its own share of the bytes, so the caller's array may go out of scope.
    buf->setData(data);
    buf->open(QIODevice::ReadOnly);
    return buf;
}

/// The name of a property as a string to keep. The names listings carry on every entry come
/// from a fixed table, so that keeping one allocates nothing.
template <typename NameView>
QString propertyNameOf(NameView name)
{
    // Built once, on the first call. A name missing from the table costs one allocation and
    // changes no result, so the table need not be complete. The function is a template because the
    // stream reader names elements with a QStringView and the plain reader with a
    // QLatin1StringView.
    static const QString common[] = {
        QStringLiteral("resourcetype"),
        QStringLiteral("getlastmodified"),
        QStringLiteral("getcontentlength"),
        QStringLiteral("getetag"),
        QStringLiteral("size"),
        QStringLiteral("id"),
        QStringLiteral("fileid"),
        QStringLiteral("downloadURL"),
        QStringLiteral("dDC"),
        QStringLiteral("permissions"),
        QStringLiteral("checksums"),
        QStringLiteral("is-encrypted"),
        QStringLiteral("metadata-files-live-photo"),
        QStringLiteral("share-types"),
        QStringLiteral("lock"),
        QStringLiteral("lock-owner-displayname"),
        QStringLiteral("lock-owner"),
        QStringLiteral("lock-owner-type"),
        QStringLiteral("lock-owner-editor"),
        QStringLiteral("lock-time"),
        QStringLiteral("lock-timeout"),
        QStringLiteral("lock-token"),
        QStringLiteral("is-mount-root"),
        QStringLiteral("data-fingerprint"),
    };
    for (const QString &known : common) {
        if (name == known)
            return known;
    }
    return name.toString();
}

QString listingTr(const char *text)
{
    // Free functions have no tr() of their own. The context has to match the one in the
    // translation files, or the English source text comes back untranslated.
    return QCoreApplication::translate("TLN::LsColJob", text);
}

/// How much of an oversized value goes into the log: enough to recognise it.
constexpr qsizetype LoggedPrefixSize = 200;

/// Hands the reader the bytes of a listing, but no more than a token's bound between two tokens
/// the reader completed. The reader keeps a token whole in memory until it ends, so that a single
/// endless text run (a property of a gigabyte) would otherwise be held whole, several times over.
class TokenBoundedDevice : public QIODevice
{
public:
    // Opens itself, since a reader can read from an open device only. `source` must be open
    // already and outlive this object, which does not own it.
    explicit TokenBoundedDevice(QIODevice *source)
        : _source(source)
    {
        // The source buffers already; a second buffer here would only copy every byte again.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    /// The reader completed a token: the next one gets a full allowance again.
    void tokenDone() { _sinceToken = 0; }
    /// A token outgrew its bound; the reader then saw the data end early.
    [[nodiscard]] bool tripped() const { return _tripped; }

    // Sequential, so that nobody seeks in it or asks for its size: the bytes can be taken just
    // once, in order.
    bool isSequential() const override { return true; }
    // Once tripped, the device claims to be at its end, even though the source may hold more. That
    // is what stops the reader.
    bool atEnd() const override { return _tripped || (_source->atEnd() && QIODevice::bytesAvailable() == 0); }
    qint64 bytesAvailable() const override
    {
        return _tripped ? 0 : QIODevice::bytesAvailable() + _source->bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (_tripped)
            return -1;
        // Counts the bytes pulled since the last completed token, not the length of a token. One
        // pull may hold many small tokens, and tokenDone() after each of them sets the count back
        // to zero.
        const qint64 allowance = ListingLimits::MaxTokenBytes - _sinceToken;
        // The allowance is used up and the token has still not ended, as tokenDone() would have
        // reset the count. The flag stays set for the life of the device.
        if (allowance <= 0) {
            _tripped = true;
            return -1;
        }
        // Capping the read keeps the count from passing the bound within one pull. A source that
        // gives 0 or -1 leaves the count as it is, and that value goes on to the reader.
        const qint64 n = _source->read(data, std::min(maxSize, allowance));
        if (n > 0)
            _sinceToken += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Not owned; the caller of readListing() keeps it alive for the whole reading.
    QIODevice *_source;
    qint64 _sinceToken = 0;
    bool _tripped = false;
};

/// Content of the current element as text: nested elements by local name, character data as is.
/// Empty when the content grows beyond a property's bound; `tooLarge` tells that apart.
QString readContentsAsString(QXmlStreamReader &reader, TokenBoundedDevice &device, bool *tooLarge)
{
    // The reader must stand on the property's start element. Its own end tag takes `level` to -1
    // and ends the loop. For a folder's resourcetype with a collection element inside, the start
    // tag gives level 1, its end level 0, and the end of resourcetype -1; the result is
    // "<collection></collection>", which takeFolderProperty() looks for.
    QString result;
    int level = 0;
    do {
        const QXmlStreamReader::TokenType type = reader.readNext();
        // Each token gets a new allowance, so a value made of many small tokens does not trip the
        // device. The size check at the end of the loop is what bounds the value as a whole.
        device.tokenDone();
        if (type == QXmlStreamReader::StartElement) {
            ++level;
            // The reader keeps every open element: an endless nesting would cost without end.
            if (level > ListingLimits::MaxNestingDepth) {
                *tooLarge = true;
                // The start of the value is kept for the caller's log line. `tooLarge`, not the
                // returned text, tells that the value is incomplete.
                return result.left(LoggedPrefixSize);
            }
            result += QLatin1Char('<') + reader.name() + QLatin1Char('>');
        } else if (type == QXmlStreamReader::Characters) {
            result += reader.text();
        } else if (type == QXmlStreamReader::EndElement) {
            --level;
            if (level < 0)
                break;
            result += QStringLiteral("</") + reader.name() + QLatin1Char('>');
        }
        if (result.size() > ListingLimits::MaxPropertySize) {
            *tooLarge = true;
            return result.left(LoggedPrefixSize);
        }
    } while (!reader.atEnd());
    // A parse error or an early end of the data also leads here, with the text read so far.
    // readListing() finds out through tripped() or the reader's hasError(), and the entry is not
    // handed on, because its response never closes.
    return result;
}

/// The decoded, segment-normalised path of an href.
QString hrefToPath(const QString &href)
{
    // Decoding comes first, so that an encoded dot segment is seen by the checks below like a
    // plain one. "/dav/a%20b" becomes "/dav/a b".
    const QString decoded = QUrl::fromPercentEncoding(href.toUtf8());
    // Most hrefs hold nothing to normalise; only those go through the costly URL round trip.
    const bool plain = !decoded.contains(QLatin1Char('\\')) && !decoded.contains(QLatin1String("//"))
        && !decoded.contains(QLatin1String("/.")) && !decoded.startsWith(QLatin1Char('.'));
    // The test may send more paths through the round trip than need it: "/dav/.config" matches
    // "/." and comes out unchanged.
    if (plain)
        return decoded;
    // Resolves the dot segments: "/dav/a/../b" becomes "/dav/b". isAtOrBelow() compares text, so
    // it relies on this having happened.
    return QUrl::fromLocalFile(decoded).adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
}

/// Whether `path` is `folder` or lies below it, by whole path segments.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    // Normalising leaves a ".." segment only where it climbs above the server's root ("/../x"),
    // which no folder contains, not even the root.
    if (path.contains(QLatin1String("..")) && path.split(QLatin1Char('/')).contains(QLatin1String("..")))
        return false;
    // Trailing slashes are cut, so "/dav/a" and "/dav/a/" mean the same folder. The root "/"
    // becomes an empty base, which every absolute path starts with.
    QString base = folder;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (!path.startsWith(base))
        return false;
    // The prefix test above guarantees that `path` is at least as long as `base`, so at() stays in
    // range. With the base "/dav/a", "/dav/a/x" has a slash at index 6 and passes, while "/dav/ab"
    // has a "b" there and fails.
    return path.size() == base.size() || path.at(base.size()) == QLatin1Char('/');
}

/// What a reading of a listing handed on so far; a second reading of the same listing hands on
/// only what comes after it.
struct ListingProgress
{
    // Two counts are needed because they advance at different points: a folder goes on the list
    // when its resourcetype is read, an entry is handed on when its response closes. A reading
    // that stops between the two has one folder more than its entries tell.
    qint64 entries = 0;
    qsizetype folders = 0;
};

/// The text of the element just started, up to its end; false where the plain reader is unsure
/// (an element inside it above all, which the stream reader refuses).
bool readPlainElementText(PlainListingReader &reader, QString *text)
{
    // One text may come in several Characters tokens, so the loop appends until the end tag. The
    // end tag is consumed here, which is why callers lower their depth themselves.
    for (;;) {
        switch (reader.next()) {
        case PlainListingReader::Characters:
            reader.appendText(*text);
            break;
        case PlainListingReader::EndElement:
            return true;
        default:
            return false;
        }
    }
}

/// As readContentsAsString(), from the plain reader; false at a bound or where it is unsure.
bool readPlainContents(PlainListingReader &reader, QString *result)
{
    // Has to build the very string readContentsAsString() builds, since either reader may supply
    // the value of a property. The level counts the same way: the property's own end tag takes it
    // to -1.
    int level = 0;
    for (;;) {
        switch (reader.next()) {
        case PlainListingReader::StartElement:
            // At either bound this reader just gives up. The stream reader then meets the same
            // bound and sets the error text.
            if (++level > ListingLimits::MaxNestingDepth)
                return false;
            *result += QLatin1Char('<');
            *result += reader.name();
            *result += QLatin1Char('>');
            break;
        case PlainListingReader::Characters:
            reader.appendText(*result);
            break;
        case PlainListingReader::EndElement:
            if (--level < 0)
                return true;
            *result += QLatin1String("</");
            *result += reader.name();
            *result += QLatin1Char('>');
            break;
        default:
            return false;
        }
        // Tested after each token, so the string passes the bound by at most the last piece added.
        if (result->size() > ListingLimits::MaxPropertySize)
            return false;
    }
}

/// Takes what the folder walk needs of one property of the entry `href`: a folder goes on
/// `folders` (when given), its size and file id into `folderInfo`. True for a folder.
bool takeFolderProperty(const QString &name, const QString &content, const QString &href, QStringList *folders,
    QHash<QString, ExtraFolderInfo> *folderInfo)
{
    // The content is the text form of the nested elements, so the element name is searched for
    // within it. An empty resourcetype, as a file has, does not match.
    if (name == QLatin1String("resourcetype") && content.contains(QLatin1String("collection"))) {
        // The href goes on the list as the server wrote it, trailing slash included; the slash is
        // cut only when the response closes. The keys of `folderInfo` have the same form, whereas
        // entry handlers get the path without the slash.
        if (folders)
            folders->append(href);
        return true;
    }
    if (name == QLatin1String("size")) {
        // An empty or otherwise unreadable size fails to convert and leaves the stored one as it
        // was.
        bool ok = false;
        const qint64 size = content.toLongLong(&ok);
        // operator[] creates the record on first use, so size and file id may come in either
        // order.
        if (ok && folderInfo)
            (*folderInfo)[href].size = size;
    } else if (name == QLatin1String("fileid") && folderInfo) {
        (*folderInfo)[href].fileId = content.toUtf8();
    }
    return false;
}

/// Reads a listing as readListing() does, through the plain reader. True once the whole listing
/// is read; false where the plain reader is unsure or a bound is reached, with `progress` telling
/// what was handed on: all else (every error above all) is left to readListing().
bool readPlainListing(const QByteArray &xml, const QString &expectedPath, const LsColEntryHandler &onEntry,
    QStringList *folders, QHash<QString, ExtraFolderInfo> *folderInfo, ListingProgress *progress)
{
    QString currentHref;
    // Properties wait here until their propstat closes, because the status that decides on them
    // may come after them.
    QMap<QString, QString> currentTmpProperties;
    QMap<QString, QString> currentHttp200Properties;
    bool currentPropsHaveHttp200 = false;
    bool insidePropstat = false;
    bool insideProp = false;
    bool insideMultiStatus = false;
    // Counts open elements. Each place that reads an element up to its end lowers this by hand,
    // since the loop never sees that end tag.
    int depth = 0;

    PlainListingReader reader(xml, "d", "DAV:");
    for (;;) {
        const PlainListingReader::Token type = reader.next();
        if (type == PlainListingReader::EndOfDocument)
            break;
        // Giving up is no error here. readLsColListing() starts the stream reader, and `progress`
        // tells it what to pass over.
        if (type == PlainListingReader::Unsure)
            return false;
        if (type == PlainListingReader::StartElement && ++depth > ListingLimits::MaxNestingDepth)
            return false;
        if (type == PlainListingReader::EndElement)
            --depth;
        // Text between elements, mostly line breaks and indentation, carries nothing. Text that
        // matters is read by the helpers along with its element.
        if (type == PlainListingReader::Characters)
            continue;
        const QLatin1StringView name = reader.name();
        const bool davElement = reader.inGivenNamespace();
        if (type == PlainListingReader::StartElement) {
            if (davElement) {
                if (name == QLatin1String("href")) {
                    QString text;
                    if (!readPlainElementText(reader, &text))
                        return false;
                    const QString hrefString = hrefToPath(text);
                    // A path outside the folder is not reported from here. The stream reader comes
                    // to the same href, refuses it and words the error.
                    if (!isAtOrBelow(hrefString, expectedPath))
                        return false;
                    currentHref = hrefString;
                    --depth;
                    continue;
                } else if (name == QLatin1String("response")) {
                } else if (name == QLatin1String("propstat")) {
                    insidePropstat = true;
                } else if (name == QLatin1String("status") && insidePropstat) {
                    QString httpStatus;
                    if (!readPlainElementText(reader, &httpStatus))
                        return false;
                    // "HTTP/1.1 200 OK" passes; a 404 or another protocol version in the text does
                    // not, and the properties of that propstat are dropped.
                    currentPropsHaveHttp200 = httpStatus.startsWith(QLatin1String("HTTP/1.1 200"));
                    --depth;
                    continue;
                } else if (name == QLatin1String("prop")) {
                    insideProp = true;
                    continue;
                } else if (name == QLatin1String("multistatus")) {
                    insideMultiStatus = true;
                    continue;
                }
            }
            // The whole property is consumed here, nested elements included, so that an href
            // inside a property value is not taken for the href of the entry.
            if (insidePropstat && insideProp) {
                const QString propertyName = propertyNameOf(name);
                QString propertyContent;
                if (!readPlainContents(reader, &propertyContent))
                    return false;
                --depth;
                // Counted as soon as the property is read, just as readListing() counts
                // `foldersSeen`. Moving one without the other would make a second reading skip or
                // repeat a folder.
                if (takeFolderProperty(propertyName, propertyContent, currentHref, folders, folderInfo))
                    ++progress->folders;
                currentTmpProperties.insert(propertyName, propertyContent);
            }
        } else if (davElement) {
            if (name == QLatin1String("response")) {
                // Files and folders reach the handler in one form: "/dav/a/" becomes "/dav/a". The
                // server's root "/" becomes an empty string.
                if (currentHref.endsWith(QLatin1Char('/')))
                    currentHref.chop(1);
                // Tested before the count goes up and the handler runs, so `progress` holds just
                // the entries really handed on. The stream reader then counts up to the same bound
                // and refuses the listing with a message.
                if (progress->entries + 1 > ListingLimits::MaxEntries)
                    return false;
                ++progress->entries;
                onEntry(currentHref, currentHttp200Properties);
                currentHref.clear();
                currentHttp200Properties.clear();
            } else if (name == QLatin1String("propstat")) {
                insidePropstat = false;
                // The properties of a 200 block become those of the entry; the ones of another
                // status are thrown away with the clear() below.
                if (currentPropsHaveHttp200)
                    currentHttp200Properties = std::move(currentTmpProperties);
                // Also brings the map back to a known empty state after the move, ready for the
                // next propstat.
                currentTmpProperties.clear();
                currentPropsHaveHttp200 = false;
            } else if (name == QLatin1String("prop")) {
                insideProp = false;
            }
        }
    }
    // A well-formed document of some other kind ends up here as false. It is then read again by
    // the stream reader, which logs it.
    return insideMultiStatus;
}
} // namespace

namespace {
/// Every element below `node` with that local name, in document order; namespaces ignored.
QList<QDomElement> elementsByLocalName(const QDomNode &node, const QString &localName)
{
    // Goes depth first: an element comes before its descendants, and a match nested in another
    // match is listed too.
    QList<QDomElement> found;
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        const QDomElement element = child.toElement();
        if (element.isNull())
            continue;
        // Elements parsed without namespace support have an empty local name; for those the tag
        // name is compared.
        if (element.localName() == localName || (element.localName().isEmpty() && element.tagName() == localName))
            found.append(element);
        found.append(elementsByLocalName(element, localName));
    }
    return found;
}
} // namespace

qint64 ListingLimits::maxBodySize(qint64 entries)
{
    // The count is clamped before the multiplication, so that a huge one cannot overflow. A
    // negative count is treated as 0 and gets the base size.
    const qint64 allowedEntries = std::clamp<qint64>(entries, 0, MaxBodySize / BodySizePerEntry);
    return std::min(BaseBodySize + allowedEntries * BodySizePerEntry, MaxBodySize);
}

// `from` is the first index at which "response>" may begin; the search for the opening bracket may
// go back before it. In "</d:response>" the text is found at 4 and the walk back stops at 1, after
// the "<", where the slash marks an end tag. In "<d:response>" it stops at 1 too, but finds a "d"
// and does not count.
qint64 ListingLimits::countClosedResponses(const QByteArray &data, qsizetype from)
{
    // An end tag "</response>" or "</prefix:response>". The count only grants an allowance; the
    // parser checks the document itself later.
    static const QByteArray tag = QByteArrayLiteral("response>");
    // ListingBodyCollector steps back by this length to catch a tag cut in two, so the constant
    // and the searched text have to agree.
    static_assert(sizeof("response>") - 1 == ResponseEndTagLength);
    qint64 count = 0;
    for (qsizetype at = data.indexOf(tag, std::max<qsizetype>(from, 0)); at >= 0; at = data.indexOf(tag, at + 1)) {
        qsizetype start = at;
        // The walk back ends after 64 bytes, which keeps the cost of a match constant. A longer
        // prefix goes uncounted and merely earns no extra allowance.
        while (start > 0 && start > at - 64 && data.at(start - 1) != '<' && data.at(start - 1) != '>'
            && data.at(start - 1) != ' ')
            --start;
        if (start > 0 && data.at(start - 1) == '<' && start < at && data.at(start) == '/')
            ++count;
    }
    return count;
}

// LsColXMLParser

LsColXMLParser::LsColXMLParser() = default;

// Entries are signalled while the listing is still being read, so a receiver may have seen some of
// them when this returns false. The folder list and finishedWithoutError() follow after a complete
// reading. On failure nothing more is emitted from here: the caller reads errorText() and reports
// the failure.
bool LsColXMLParser::parse(
    const QByteArray &xml, QHash<QString, ExtraFolderInfo> *folderInfo, const QString &expectedPath)
{
    QStringList folders;
    _errorText.clear();
    const bool ok = readLsColListing(
        xml, expectedPath,
        [this](const QString &path, const QMap<QString, QString> &properties) {
            Q_EMIT directoryListingIterated(path, properties);
        },
        &folders, folderInfo, &_errorText);
    if (!ok)
        return false;
    Q_EMIT directoryListingSubfolders(folders);
    Q_EMIT finishedWithoutError();
    return true;
}

// Emits as the overload above does, but a device is read by the stream reader alone, since the
// plain reader needs all the bytes at hand.
bool LsColXMLParser::parse(QIODevice *xml, QHash<QString, ExtraFolderInfo> *folderInfo, const QString &expectedPath)
{
    QStringList folders;
    _errorText.clear();
    const bool ok = readLsColListing(
        xml, expectedPath,
        [this](const QString &path, const QMap<QString, QString> &properties) {
            Q_EMIT directoryListingIterated(path, properties);
        },
        &folders, folderInfo, &_errorText);
    if (!ok)
        return false;
    Q_EMIT directoryListingSubfolders(folders);
    Q_EMIT finishedWithoutError();
    return true;
}

namespace {
// Declared ahead because both readLsColListing() overloads call it and its definition comes after
// them. The default for a first reading is an empty ListingProgress.
bool readListing(QIODevice *xml, const QString &expectedPath, const LsColEntryHandler &onEntry,
    QStringList *folders, QHash<QString, ExtraFolderInfo> *folderInfo, QString *errorText,
    const ListingProgress &alreadyHanded);
} // namespace

bool readLsColListing(const QByteArray &xml, const QString &expectedPath, const LsColEntryHandler &onEntry,
    QStringList *folders, QHash<QString, ExtraFolderInfo> *folderInfo, QString *errorText)
{
    // Nearly every listing is plain enough to be read straight from its bytes; any other is
    // read again by the stream reader, which hands on only what the first reading did not.
    ListingProgress progress;
    if (readPlainListing(xml, expectedPath, onEntry, folders, folderInfo, &progress))
        return true;
    // The second reading starts at the first byte again, since the stream reader needs the
    // namespaces and open elements from the start.
    QBuffer buffer;
    buffer.setData(xml);
    buffer.open(QIODevice::ReadOnly);
    return readListing(&buffer, expectedPath, onEntry, folders, folderInfo, errorText, progress);
}

bool readLsColListing(QIODevice *xml, const QString &expectedPath, const LsColEntryHandler &onEntry,
    QStringList *folders, QHash<QString, ExtraFolderInfo> *folderInfo, QString *errorText)
{
    return readListing(xml, expectedPath, onEntry, folders, folderInfo, errorText, ListingProgress());
}

namespace {
bool readListing(QIODevice *xml, const QString &expectedPath, const LsColEntryHandler &onEntry,
    QStringList *folders, QHash<QString, ExtraFolderInfo> *folderInfo, QString *errorText,
    const ListingProgress &alreadyHanded)
{
    // Sets the text where the caller asked for one and gives false, so a refusal is a single
    // return. Where the XML itself is broken, false is returned without a text and the caller's
    // string stays as it was.
    const auto refuse = [errorText](const QString &text) {
        if (errorText)
            *errorText = text;
        return false;
    };
    // The reader pulls the body from the device a piece at a time: a listing of a big folder
    // runs to megabytes, and its text is never decoded all at once.
    QString currentHref;
    // The same state as in readPlainListing(), and it has to change at the same tokens: a second
    // reading relies on both seeing the same entries in the same order.
    QMap<QString, QString> currentTmpProperties;
    QMap<QString, QString> currentHttp200Properties;
    bool currentPropsHaveHttp200 = false;
    bool insidePropstat = false;
    bool insideProp = false;
    bool insideMultiStatus = false;

    int depth = 0;
    // Both counts run from the start of the document, also in a second reading, and are compared
    // with `alreadyHanded` to find where to go on.
    qint64 entries = 0;
    qsizetype foldersSeen = 0;

    // Stands between the body and the reader. The tokenDone() calls must follow the tokens
    // closely, or a long run of small ones would be charged to a single allowance.
    TokenBoundedDevice device(xml);
    QXmlStreamReader reader(&device);
    // Lets the prefix "d" resolve to DAV: even in a listing that uses it without declaring it.
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), DavNs));

    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        device.tokenDone();
        // Elements read whole below (an href, a status, a property) close again before the next
        // token; only the ones that stay open count.
        if (type == QXmlStreamReader::StartElement && ++depth > ListingLimits::MaxNestingDepth) {
            qCWarning(lcLsColJob) << "ERROR the listing nests deeper than" << ListingLimits::MaxNestingDepth
                                  << "elements, at line" << reader.lineNumber();
            return refuse(listingTr("Server error: the listing nests elements deeper than %1 levels")
                              .arg(ListingLimits::MaxNestingDepth));
        }
        if (type == QXmlStreamReader::EndElement)
            --depth;
        if (type == QXmlStreamReader::DTD) {
            // An outside entity is never fetched, and the reader drops every reference to it
            // without a trace: a value that used one would be taken for what is left of it (an
            // empty permission string hides a file).
            for (const QXmlStreamEntityDeclaration &entity : reader.entityDeclarations()) {
                // An entity declared inline has neither id; the reader puts its text in by itself,
                // so it is let through.
                if (entity.systemId().isEmpty() && entity.publicId().isEmpty())
                    continue;
                const QString name = Utility::escapeControlCharacters(entity.name().left(LoggedPrefixSize).toString());
                qCWarning(lcLsColJob) << "ERROR the listing declares the outside entity" << name;
                return refuse(listingTr("Server error: the listing refers to the outside entity \"%1\", which is "
                                        "never read")
                                  .arg(name));
            }
        }
        // Only elements steer the parse; text is read with the element that holds it. A listing
        // of a big folder has many thousands of tokens, so none is copied that is not kept.
        if (type != QXmlStreamReader::StartElement && type != QXmlStreamReader::EndElement)
            continue;
        // These views are good until the reader moves on, so they are used up before the next
        // token is read.
        const QStringView name = reader.name();
        const bool davElement = reader.namespaceUri() == DavNs;
        if (type == QXmlStreamReader::StartElement) {
            if (davElement) {
                if (name == QLatin1String("href")) {
                    // Reads up to the end tag and accepts text only: an element inside the href
                    // puts the reader into an error state, which ends the loop and is reported
                    // after it.
                    const QString hrefString = hrefToPath(reader.readElementText());
                    device.tokenDone();
                    // A tripped device cuts the text short. Leaving now keeps a half href from
                    // being judged as a path, and the check after the loop names the real cause.
                    if (device.tripped())
                        break;
                    if (!isAtOrBelow(hrefString, expectedPath)) {
                        const QString shown = Utility::escapeControlCharacters(hrefString.left(LoggedPrefixSize));
                        qCWarning(lcLsColJob) << "Invalid href" << shown << "expected starting with" << expectedPath;
                        return refuse(listingTr("Server error: the listing names \"%1\", which lies outside "
                                                "the listed folder \"%2\"")
                                          .arg(shown, expectedPath));
                    }
                    currentHref = hrefString;
                    // The end tag went with the text, so the loop will not see it; without this,
                    // depth would grow by one with each entry until a flat listing hit the nesting
                    // bound.
                    --depth;
                    continue;
                } else if (name == QLatin1String("response")) {
                } else if (name == QLatin1String("propstat")) {
                    insidePropstat = true;
                } else if (name == QLatin1String("status") && insidePropstat) {
                    const QString httpStatus = reader.readElementText();
                    device.tokenDone();
                    if (device.tripped())
                        break;
                    currentPropsHaveHttp200 = httpStatus.startsWith(QLatin1String("HTTP/1.1 200"));
                    --depth;
                    continue;
                } else if (name == QLatin1String("prop")) {
                    insideProp = true;
                    continue;
                } else if (name == QLatin1String("multistatus")) {
                    insideMultiStatus = true;
                    continue;
                }
            }

            if (insidePropstat && insideProp) {
                // A property: its whole content as text. Reading it moves the reader on, which
                // ends the name's view.
                const QString propertyName = propertyNameOf(name);
                // Set when the value outgrows its own bound, while the device trips when one token
                // does. Either way the value is incomplete and the listing is refused.
                bool tooLarge = false;
                const QString propertyContent = readContentsAsString(reader, device, &tooLarge);
                --depth;
                if (tooLarge || device.tripped()) {
                    qCWarning(lcLsColJob) << "ERROR property" << propertyName << "of" << currentHref.left(LoggedPrefixSize)
                                          << "exceeds" << ListingLimits::MaxPropertySize << "characters, starting"
                                          << propertyContent.left(LoggedPrefixSize);
                    return refuse(listingTr("Server error: the property \"%1\" in the listing is larger than "
                                            "%2 KiB")
                                      .arg(Utility::escapeControlCharacters(propertyName.left(LoggedPrefixSize)))
                                      .arg(ListingLimits::MaxPropertySize / 1024));
                }
                // With 2 folders handed on before, the ones seen at counts 0 and 1 get a null list
                // and the third, at count 2, is appended. Sizes and file ids are written again,
                // which is harmless: the same bytes give the same values under the same keys.
                if (takeFolderProperty(propertyName, propertyContent, currentHref,
                        foldersSeen >= alreadyHanded.folders ? folders : nullptr, folderInfo))
                    ++foldersSeen;
                currentTmpProperties.insert(propertyName, propertyContent);
            }
        } else if (davElement) {
            if (name == QLatin1String("response")) {
                if (currentHref.endsWith(QLatin1Char('/')))
                    currentHref.chop(1);
                // Counts every closed response, also those the first reading handed on, so the
                // bound holds for the whole listing and not per reading.
                if (++entries > ListingLimits::MaxEntries) {
                    qCWarning(lcLsColJob)
                        << "ERROR the listing holds more than" << ListingLimits::MaxEntries << "entries";
                    return refuse(listingTr("Server error: the listing holds more than %1 entries")
                                      .arg(ListingLimits::MaxEntries));
                }
                // With 3 entries handed on before, the entries 1 to 3 are passed over and the
                // fourth is the first to reach the handler.
                if (entries > alreadyHanded.entries)
                    onEntry(currentHref, currentHttp200Properties);
                // Without the reset, a response that names no href would be reported under the
                // path of the one before it.
                currentHref.clear();
                currentHttp200Properties.clear();
            } else if (name == QLatin1String("propstat")) {
                insidePropstat = false;
                if (currentPropsHaveHttp200)
                    currentHttp200Properties = std::move(currentTmpProperties);
                currentTmpProperties.clear();
                currentPropsHaveHttp200 = false;
            } else if (name == QLatin1String("prop")) {
                insideProp = false;
            }
        }
    }

    // Has to come before hasError(): a tripped device makes the data end early, so the reader
    // reports a premature end, which would hide that a value was too large.
    if (device.tripped()) {
        qCWarning(lcLsColJob) << "ERROR a single piece of the listing exceeds" << ListingLimits::MaxTokenBytes
                              << "bytes, at line" << reader.lineNumber();
        return refuse(listingTr("Server error: the listing holds a value larger than %1 KiB")
                          .arg(ListingLimits::MaxTokenBytes / 1024));
    }
    // The reader's message goes to the log, and `errorText` is left alone. A listing cut off in
    // the middle also ends here, after its complete entries were handed on.
    if (reader.hasError()) {
        qCWarning(lcLsColJob) << "ERROR" << reader.errorString() << "at line" << reader.lineNumber();
        return false;
    }
    // Well-formed XML without a multistatus element is some other document, not an empty folder.
    if (!insideMultiStatus) {
        qCWarning(lcLsColJob) << "ERROR no WebDAV response?";
        return false;
    }
    return true;
}
} // namespace

// LsColJob

LsColJob::LsColJob(AccountPtr account, const QString &path)
    : AbstractNetworkJob(account, path)
{
    setWholeRequestDeadline(true);
}

// For a job given a full URL the base class gets an empty path. start() and listedFolder() use
// `_url` whenever it is valid and fall back to the path otherwise.
LsColJob::LsColJob(AccountPtr account, const QUrl &url)
    : AbstractNetworkJob(account, QString())
    , _url(url)
{
    setWholeRequestDeadline(true);
}

// Takes effect if called before start(), which builds the request body from the list.
void LsColJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

QList<QByteArray> LsColJob::properties() const
{
    return _properties;
}

// With a handler set, finished() passes it the raw body and the decoded path of the folder instead
// of parsing, and the listing signals are not emitted. Failures still come through
// finishedWithError().
void LsColJob::setListingBodyHandler(ListingBodyHandler handler)
{
    _bodyHandler = std::move(handler);
}

void LsColJob::start()
{
    QNetworkRequest req;
    // Depth 1 asks for the folder itself and its direct children, so the listed folder is among
    // the entries.
    req.setRawHeader("Depth", "1");
    req.setAttribute(AccessManager::DirectTransferAttribute, true);
    auto buf = bodyDevice(propfindBody(_properties, true), this);
    sendRequest("PROPFIND", _url.isValid() ? _url : makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

void LsColJob::newReplyHook(QNetworkReply *reply)
{
    // A retried request starts its body over.
    _body = ListingBodyCollector();
    // The old refusal has to go too: while it is set, takeListingBody() returns at once and the
    // new body would never be read.
    _listingError.clear();
    // Without a bound the network thread reads on into the reply's buffer while this thread is
    // busy; with one it waits, and what waits stays within what takeListingBody() allows.
    reply->setReadBufferSize(SmallReplyLimit + 1);
    // The buffer set above is one byte larger than the bound, so that the test for more than
    // SmallReplyLimit bytes can come true. At exactly the bound the transfer would stand still,
    // with nobody reading and nothing refused.
    connect(reply, &QIODevice::readyRead, this, &LsColJob::takeListingBody);
}

void LsColJob::takeListingBody()
{
    // Runs for each readyRead, and once more from finished() for what is left. After a refusal it
    // does nothing.
    QNetworkReply *r = reply();
    // The body of any answer is taken as it arrives and bounded: a listing goes to `_body`, any
    // other answer stays readable for its error up to the bound of a small answer.
    if (!r || !_listingError.isEmpty())
        return;
    // Anything but 207 Multi-Status is no listing. Its bytes are left in the reply, for whoever
    // reads the error text from it.
    if (httpStatusOf(r) != 207) {
        if (r->bytesAvailable() > SmallReplyLimit) {
            qCWarning(lcLsColJob) << "Answer to the listing of"
                                  << r->request().url().toDisplayString(QUrl::RemoveUserInfo) << "with status"
                                  << httpStatusOf(r) << "exceeds" << SmallReplyLimit << "bytes; stopped";
            _listingError = listingTr("Server error: the answer to the listing of \"%1\" is larger than %2 MiB")
                                .arg(Utility::escapeControlCharacters(listedFolder()))
                                .arg(SmallReplyLimit / (1024 * 1024));
            // The error text is set first, because abort() makes the reply emit finished() and the
            // handlers of that may look at it.
            r->abort();
        }
        return;
    }
    // Happens before the first piece. A missing Content-Length gives 0 and reserves nothing.
    if (_body.size() == 0) {
        // What a server announces is no reason to take memory beyond what any listing gets.
        const qint64 announced = r->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > 0)
            _body.reserve(std::min(announced, ListingLimits::BaseBodySize));
    }
    // Read a piece at a time, so that a flood is stopped near the bound rather than after it.
    constexpr qint64 Piece = 1024 * 1024;
    while (r->bytesAvailable() > 0) {
        // A false return means that the collector has dropped the body already, so reading on
        // would serve nothing.
        if (!_body.append(r->read(Piece))) {
            refuseOversizedBody();
            return;
        }
    }
}

QString LsColJob::listedFolder() const
{
    if (_url.isValid())
        return _url.path(QUrl::FullyDecoded);
    return path().isEmpty() ? QStringLiteral("/") : path();
}

void LsColJob::refuseOversizedBody()
{
    // Set before abort() for the same reason as in takeListingBody(). The collector keeps its
    // count and its bound after a refusal, so both this text and the log line can still use them.
    _listingError = _body.error(Utility::escapeControlCharacters(listedFolder()));
    qCWarning(lcLsColJob) << "Listing of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                          << "refused:" << _listingError << "after" << _body.closedResponses() << "entries; stopped";
    reply()->abort();
}

bool ListingBodyCollector::append(QByteArrayView piece)
{
    // A refusal is final for this collector; newReplyHook() begins a retried request with a new
    // one.
    if (refused())
        return false;
    _body.append(piece);
    // The next search starts 8 bytes before the end, one less than the 9 of "response>". With 100
    // bytes held it starts at 92: a tag beginning at 91 ends at 99 and was counted, one beginning
    // at 92 still lacks a byte. So none is counted twice or missed.
    _closedResponses += ListingLimits::countClosedResponses(_body, _countedFrom);
    // A tag cut at the end of the piece is counted once the rest of it arrived.
    _countedFrom = std::max<qsizetype>(0, _body.size() - ListingLimits::ResponseEndTagLength + 1);
    // The size bound grows with the entries seen. The count is taken after the piece was added, so
    // the responses in this piece already raise the allowance it is measured against.
    if (_closedResponses > ListingLimits::MaxEntries) {
        _refused = Refusal::TooManyEntries;
        _bound = ListingLimits::MaxEntries;
    } else if (qint64(_body.size()) > ListingLimits::maxBodySize(_closedResponses)) {
        _refused = Refusal::TooLarge;
        // Kept for error(), since the allowance depends on the count at the moment of the refusal.
        _bound = ListingLimits::maxBodySize(_closedResponses);
    } else {
        return true;
    }
    // The memory goes back at once instead of staying with the job until it is deleted. The
    // reason, the bound and the count remain.
    _body.clear();
    _body.squeeze();
    return false;
}

QString ListingBodyCollector::error(const QString &folder) const
{
    // Without a refusal the text is empty.
    switch (_refused) {
    case Refusal::None:
        break;
    case Refusal::TooManyEntries:
        return listingTr("Server error: the listing of \"%1\" holds more than %2 entries").arg(folder).arg(_bound);
    case Refusal::TooLarge:
        return listingTr("Server error: the listing of \"%1\" is larger than %2 MiB")
            .arg(folder)
            .arg(_bound / (1024 * 1024));
    }
    return QString();
}

QByteArray ListingBodyCollector::take()
{
    // The counts belong to the bytes that leave, so they start from zero with them.
    _closedResponses = 0;
    _countedFrom = 0;
    return std::exchange(_body, {});
}

void ListingBodyCollector::reserve(qint64 bytes)
{
    _body.reserve(qsizetype(bytes));
}

bool LsColJob::finished()
{
    qCInfo(lcLsColJob) << "LSCOL of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                       << "FINISHED WITH STATUS" << replyStatusString();

    const QString contentType = reply()->header(QNetworkRequest::ContentTypeHeader).toString();
    const int httpCode = httpStatusOf(reply());
    // Two media types are accepted, with the charset quoted or not, and the charset has to be
    // there in this spelling. contains() allows further parameters after it.
    const bool isXml = contentType.contains(QLatin1String("application/xml; charset=utf-8"))
        || contentType.contains(QLatin1String("application/xml; charset=\"utf-8\""))
        || contentType.contains(QLatin1String("text/xml; charset=utf-8"))
        || contentType.contains(QLatin1String("text/xml; charset=\"utf-8\""));

    // Fetches the bytes that arrived after the last readyRead, so that the body is complete before
    // it is used.
    if (httpCode == 207 && isXml)
        takeListingBody();
    // `_listingError` is tested as well because the call just above may refuse the body when the
    // transfer is already over: abort() then comes too late to put an error into the reply.
    if (reply()->error() != QNetworkReply::NoError || (httpCode == 207 && isXml && !_listingError.isEmpty())) {
        // A body cut off (timed out, stopped at its bound, aborted) is no listing, not even
        // the part of one that arrived.
        Q_EMIT finishedWithError(reply());
    } else if (httpCode == 207 && isXml && _bodyHandler) {
        // The path is the decoded one of the request's URL, the same that serves as the expected
        // folder when the body is parsed here.
        _bodyHandler(_body.take(), reply()->request().url().path(QUrl::FullyDecoded));
    } else if (httpCode == 207 && isXml) {
        // A local parser relays its signals through the job. The connections are direct, so
        // receivers run while parse() is still going on.
        LsColXMLParser parser;
        connect(&parser, &LsColXMLParser::directoryListingSubfolders, this, &LsColJob::directoryListingSubfolders);
        connect(&parser, &LsColXMLParser::directoryListingIterated, this, &LsColJob::directoryListingIterated);
        connect(&parser, &LsColXMLParser::finishedWithError, this, &LsColJob::finishedWithError);
        connect(&parser, &LsColXMLParser::finishedWithoutError, this, &LsColJob::finishedWithoutError);

        QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents;
        // Lets waiting events through for up to 100 ms before the parse, which holds this thread
        // until it is done. Other slots may run inside this call.
        QCoreApplication::processEvents(flags, 100);

        const QString expectedPath = reply()->request().url().path(QUrl::FullyDecoded);
        if (!parser.parse(_body.take(), &_folderInfoByPath, expectedPath)) {
            // Stored before the signal, so that a receiver can already ask the job for the reason.
            // It is empty when the XML itself was broken.
            _listingError = parser.errorText();
            Q_EMIT finishedWithError(reply());
        }
    } else {
        // The reply carries no network error in this case, so a receiver of finishedWithError()
        // cannot judge the failure by the reply's error code.
        if (httpCode == 207)
            qCWarning(lcLsColJob) << "Listing reply with unexpected content type" << contentType;
        Q_EMIT finishedWithError(reply());
    }

    // The job schedules its own deletion and returns false, whereas the other finished() methods
    // here return true and leave the rest to the base class.
    deleteLater();
    return false;
}

// PropfindJob

PropfindJob::PropfindJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(SmallReplyLimit);
    setWholeRequestDeadline(true);
}

void PropfindJob::setProperties(QList<QByteArray> properties)
{
    _properties = properties;
}

QList<QByteArray> PropfindJob::properties() const
{
    return _properties;
}

void PropfindJob::start()
{
    QNetworkRequest req;
    // Depth 0 asks about the resource itself and not its children, which keeps the answer small
    // even for a big folder.
    req.setRawHeader("Depth", "0");
    req.setPriority(QNetworkRequest::HighPriority);
    // Without the "pl" prefix, each namespaced property declares its namespace on its own element.
    auto buf = bodyDevice(propfindBody(_properties, false), this);
    sendRequest("PROPFIND", makeDavUrl(path()), req, buf);
    AbstractNetworkJob::start();
}

namespace {
// Takes the category function itself rather than a category, because qCWarning() calls what it is
// given.
void warnNotSuccessful(const QLoggingCategory &category(), QNetworkReply *reply, int http_result_code)
{
    // For a redirect the target is logged too, as it usually explains why no WebDAV answer came.
    if (http_result_code == 302)
        qCWarning(category) << "*not* successful, http result code is" << http_result_code
                            << reply->header(QNetworkRequest::LocationHeader);
    else
        qCWarning(category) << "*not* successful, http result code is" << http_result_code;
}
} // namespace

bool PropfindJob::finished()
{
    qCInfo(lcPropfindJob) << "PROPFIND of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                          << "FINISHED WITH STATUS" << replyStatusString();

    const int http_result_code = httpStatusOf(reply());
    if (http_result_code != 207) {
        warnNotSuccessful(lcPropfindJob, reply(), http_result_code);
        Q_EMIT finishedWithError(reply());
        return true;
    }

    QDomDocument doc;
    QString errorMsg;
    int errorLine = -1;
    int errorColumn = -1;
    // Namespace processing is on, so elements carry local names and the lookups below do not
    // depend on the server's prefixes.
    if (!doc.setContent(reply()->readAll(), true, &errorMsg, &errorLine, &errorColumn)) {
        qCWarning(lcPropfindJob) << "XML parser error: " << errorMsg << errorLine << errorColumn;
        // The transfer itself went well, so the reply shows no error here; the signal alone tells
        // of the failure.
        Q_EMIT finishedWithError(reply());
        return true;
    }

    // Keyed by local name without the namespace. If two properties share a name, the later one
    // replaces the earlier.
    QVariantMap items;
    if (doc.hasChildNodes()) {
        for (const QDomElement &prop : elementsByLocalName(doc, QStringLiteral("prop"))) {
            for (QDomNode child = prop.firstChild(); !child.isNull(); child = child.nextSibling()) {
                const QDomElement element = child.toElement();
                if (element.isNull())
                    continue;
                const QString name = element.localName().isEmpty() ? element.tagName() : element.localName();
                if (name == QLatin1String("tags")) {
                    QStringList tags;
                    // Searches the whole document rather than this element, which comes to the
                    // same as long as the answer describes one resource, as Depth 0 asks for.
                    for (const QDomElement &tag : elementsByLocalName(doc, QStringLiteral("tag")))
                        tags.append(tag.text());
                    items.insert(name, tags);
                } else if (name == QLatin1String("system-tags")) {
                    QVariantList systemTags;
                    for (const QDomElement &tag : elementsByLocalName(doc, QStringLiteral("system-tag"))) {
                        // The text goes under "tag" and each attribute under its own name: a
                        // system-tag with id="3" and the text "Work" becomes { "tag": "Work",
                        // "id": "3" }.
                        QVariantMap tagMap;
                        tagMap.insert(QStringLiteral("tag"), tag.text());
                        const QDomNamedNodeMap attributes = tag.attributes();
                        for (int a = 0; a < attributes.count(); ++a) {
                            const QDomAttr attr = attributes.item(a).toAttr();
                            tagMap.insert(attr.localName().isEmpty() ? attr.name() : attr.localName(), attr.value());
                        }
                        systemTags.append(tagMap);
                    }
                    items.insert(name, systemTags);
                } else {
                    // text() joins the text of nested elements and drops their names, so the
                    // resourcetype of a folder comes out as an empty string.
                    items.insert(name, element.text());
                }
            }
        }
    }
    Q_EMIT result(items);
    return true;
}

// ProppatchJob

ProppatchJob::ProppatchJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(SmallReplyLimit);
}

void ProppatchJob::setProperties(QMap<QByteArray, QByteArray> properties)
{
    _properties = properties;
}

QMap<QByteArray, QByteArray> ProppatchJob::properties() const
{
    return _properties;
}

void ProppatchJob::start()
{
    if (_properties.isEmpty())
        qCWarning(lcProppatchJob) << "Proppatch with no properties!";

    // Values are text: escaped here, so that no value can add elements to the request.
    const auto escaped = [](const QByteArray &text) { return QString::fromUtf8(text).toHtmlEscaped().toUtf8(); };
    QByteArray propStr;
    // The key "urn:x:color" with the value "a<b" becomes an element "color" with xmlns="urn:x" and
    // the text "a&lt;b". The escaping covers quotes as well, so a namespace cannot end its
    // attribute early. The name itself goes in as it is and has to be a valid element name.
    for (auto it = _properties.cbegin(); it != _properties.cend(); ++it) {
        const QByteArray &keyName = it.key();
        const QByteArray value = escaped(it.value());
        const int colIdx = keyName.lastIndexOf(':');
        if (colIdx > 0) {
            const QByteArray ns = keyName.left(colIdx);
            const QByteArray name = keyName.mid(colIdx + 1);
            propStr += "    <" + name + " xmlns=\"" + escaped(ns) + "\" >" + value + "</" + name + ">\n";
        } else {
            propStr += "    <" + keyName + ">" + value + "</" + keyName + ">\n";
        }
    }
    const QByteArray xml = "<?xml version=\"1.0\" ?>\n"
                           "<d:propertyupdate xmlns:d=\"DAV:\">\n"
                           "  <d:set><d:prop>\n"
        + propStr
        + "  </d:prop></d:set>\n"
          "</d:propertyupdate>\n";

    sendRequest("PROPPATCH", makeDavUrl(path()), QNetworkRequest(), bodyDevice(xml, this));
    AbstractNetworkJob::start();
}

bool ProppatchJob::finished()
{
    qCInfo(lcProppatchJob) << "PROPPATCH of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                           << "FINISHED WITH STATUS" << replyStatusString();

    const int http_result_code = httpStatusOf(reply());
    // The status line alone decides; the results for the single properties in the body are not
    // looked at.
    if (http_result_code == 207) {
        Q_EMIT success();
    } else {
        warnNotSuccessful(lcProppatchJob, reply(), http_result_code);
        Q_EMIT finishedWithError();
    }
    return true;
}

// MkColJob

MkColJob::MkColJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(SmallReplyLimit);
}

MkColJob::MkColJob(
    AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _extraHeaders(extraHeaders)
{
    setMaxReplySize(SmallReplyLimit);
}

MkColJob::MkColJob(
    AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &extraHeaders, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _url(url)
    , _extraHeaders(extraHeaders)
{
    setMaxReplySize(SmallReplyLimit);
}

void MkColJob::start()
{
    QNetworkRequest req;
    // MKCOL is sent without a body, and the header says so. The extra headers come after it, and
    // one of the same name would replace it.
    req.setRawHeader("Content-Length", "0");
    for (auto it = _extraHeaders.constBegin(); it != _extraHeaders.constEnd(); ++it)
        req.setRawHeader(it.key(), it.value());

    sendRequest("MKCOL", _url.isValid() ? _url : makeDavUrl(path()), req);
    AbstractNetworkJob::start();
}

bool MkColJob::finished()
{
    qCInfo(lcMkColJob) << "MKCOL of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                       << "FINISHED WITH STATUS" << replyStatusString();

    // Judged by the reply's error, which covers network failures and HTTP error codes alike,
    // rather than by one expected status.
    if (reply()->error() != QNetworkReply::NoError)
        Q_EMIT finishedWithError(reply());
    else
        Q_EMIT finishedWithoutError();
    return true;
}

// RequestEtagJob

RequestEtagJob::RequestEtagJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(SmallReplyLimit);
    setWholeRequestDeadline(true);
}

void RequestEtagJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("Depth", "0");

    // Asks for the resource type along with the ETag, so that finished() can also tell whether the
    // item is a folder.
    const QByteArray xml("<?xml version=\"1.0\" ?>\n"
                         "<d:propfind xmlns:d=\"DAV:\">\n"
                         "  <d:prop>\n"
                         "    <d:getetag/>\n"
                         "    <d:resourcetype/>\n"
                         "  </d:prop>\n"
                         "</d:propfind>\n");

    sendRequest("PROPFIND", makeDavUrl(path()), req, bodyDevice(xml, this));

    // The reply exists as soon as sendRequest() returns. An error this early is just logged here;
    // the outcome is reported from finished().
    if (reply()->error() != QNetworkReply::NoError)
        qCWarning(lcEtagJob) << "request network error: " << reply()->errorString();
    AbstractNetworkJob::start();
}

bool RequestEtagJob::finished()
{
    qCInfo(lcEtagJob) << "Request Etag of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                      << "FINISHED WITH STATUS" << replyStatusString();

    const int httpCode = httpStatusOf(reply());
    if (httpCode != 207) {
        // The result carries either an ETag or an HttpError, so this one signal serves both
        // outcomes.
        Q_EMIT finishedWithResult(HttpError { httpCode, errorString() });
        return true;
    }

    QByteArray etag;
    QXmlStreamReader reader(reply());
    reader.addExtraNamespaceDeclaration(QXmlStreamNamespaceDeclaration(QStringLiteral("d"), DavNs));
    bool sawEtag = false;
    // A collection element counts within resourcetype alone; elsewhere in the answer it says
    // nothing about the item's kind.
    bool inResourceType = false;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType type = reader.readNext();
        if (type == QXmlStreamReader::EndElement && reader.namespaceUri() == DavNs
            && reader.name() == QLatin1String("resourcetype")) {
            inResourceType = false;
        } else if (type != QXmlStreamReader::StartElement || reader.namespaceUri() != DavNs) {
            continue;
        } else if (reader.name() == QLatin1String("resourcetype")) {
            // Callers that take the answer for an unchanged item must see when a folder became a file.
            _hasResourceType = true;
            inResourceType = true;
        } else if (inResourceType && reader.name() == QLatin1String("collection")) {
            _isCollection = true;
        } else if (reader.name() == QLatin1String("getetag")) {
            const QByteArray etagText = reader.readElementText().toUtf8();
            const QByteArray parsedTag = parseEtag(etagText.constData());
            // Where parseEtag() yields nothing, the text is kept as the server sent it.
            etag += parsedTag.isEmpty() ? etagText : parsedTag;
            sawEtag = true;
        }
    }

    // A damaged answer is an error: an empty or partial ETag would be taken for a real one.
    if (reader.hasError() || !sawEtag || etag.isEmpty()) {
        // The reader's own error goes first, as a broken document usually lacks the ETag too and
        // would otherwise get the less telling message.
        const QString message = reader.hasError()
            ? tr("The server's answer could not be read: %1").arg(reader.errorString())
            : tr("The server's answer holds no ETag");
        qCWarning(lcEtagJob) << "Invalid ETag reply for"
                             << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo) << message;
        // The code in this error is 207, so receivers have to go by the kind of the result and not
        // by its code.
        Q_EMIT finishedWithResult(HttpError { httpCode, message });
        return true;
    }

    // Emitted on success alone, before finishedWithResult(). A time stamp that is missing or not
    // in RFC 2822 form gives an invalid QDateTime.
    Q_EMIT etagRetrieved(etag, QDateTime::fromString(QString::fromUtf8(_responseTimestamp), Qt::RFC2822Date));
    Q_EMIT finishedWithResult(etag);
    return true;
}

// EntityExistsJob

EntityExistsJob::EntityExistsJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(SmallReplyLimit);
}

void EntityExistsJob::start()
{
    // HEAD gets the status without a body. The path is taken below the account's URL, not below
    // its WebDAV URL.
    sendRequest("HEAD", makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool EntityExistsJob::finished()
{
    // Emitted for every outcome, a 404 included; the receiver reads from the reply whether the
    // entity is there.
    Q_EMIT exists(reply());
    return true;
}

// SimpleFileJob

SimpleFileJob::SimpleFileJob(AccountPtr account, const QString &filePath, QObject *parent)
    : AbstractNetworkJob(account, filePath, parent)
{ }

QNetworkReply *SimpleFileJob::startRequest(const QByteArray &verb, QNetworkRequest req, QIODevice *requestBody)
{
    return startRequest(verb, makeDavUrl(path()), req, requestBody);
}

QNetworkReply *SimpleFileJob::startRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    // Kept for the log line in finished(), since one class serves several verbs.
    _verb = verb;
    const auto reply = sendRequest(verb, url, req, requestBody);
    // The reply is returned even when it has failed already, and finishedSignal() still reports
    // the end, so callers handle errors in one place.
    if (reply->error() != QNetworkReply::NoError)
        qCWarning(lcSimpleFileJob) << verb << " Network error: " << reply->errorString();
    AbstractNetworkJob::start();
    return reply;
}

bool SimpleFileJob::finished()
{
    qCInfo(lcSimpleFileJob) << _verb << "for" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                            << "FINISHED WITH STATUS" << replyStatusString();
    Q_EMIT finishedSignal(reply());
    return true;
}

// DeleteApiJob

DeleteApiJob::DeleteApiJob(AccountPtr account, const QString &path, QObject *parent)
    : SimpleFileJob(account, path, parent)
{ }

void DeleteApiJob::start()
{
    // The request is local because nothing can add headers to it from outside; the verb and the
    // header are fixed.
    QNetworkRequest req;
    req.setRawHeader("OCS-APIREQUEST", "true");
    startRequest("DELETE", makeDavUrl(path()), req);
}

bool DeleteApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "DeleteApiJob of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                         << "FINISHED WITH STATUS" << reply()->error()
                         << (reply()->error() == QNetworkReply::NoError ? QString() : errorString());

    const int statusCode = httpStatusOf(reply());
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString() << statusCode;
        // After an error result() is the one signal sent. On success finishedSignal() follows it,
        // through the base class at the end.
        Q_EMIT result(statusCode);
        return true;
    }

    // Reading the body for the log empties the reply, so a receiver of finishedSignal() finds
    // nothing left to read.
    const QString replyData = QString::fromUtf8(reply()->readAll());
    qCInfo(lcJsonApiJob) << "Delete reply" << replyData;
    Q_EMIT result(statusCode);
    return SimpleFileJob::finished();
}

// SimpleNetworkJob

SimpleNetworkJob::SimpleNetworkJob(AccountPtr account, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{ }

QNetworkReply *SimpleNetworkJob::startRequest(
    const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *requestBody)
{
    const auto reply = sendRequest(verb, url, req, requestBody);
    // Comes after sendRequest(), so that the job has its reply by the time it starts.
    start();
    return reply;
}

bool SimpleNetworkJob::finished()
{
    Q_EMIT finishedSignal(reply());
    return true;
}

// SimpleApiJob

SimpleApiJob::SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
    setMaxReplySize(SmallReplyLimit);
    setWholeRequestDeadline(true);
}

void SimpleApiJob::setBody(const QByteArray &body)
{
    _body = body;
    qCDebug(lcSimpleApiJob) << "Set body for request:" << _body;
}

void SimpleApiJob::setVerb(Verb value)
{
    _verb = value;
}

QByteArray SimpleApiJob::verbToString() const
{
    // The switch has no default, so the compiler can point out a verb that was added but not
    // handled. Get leaves it for the return at the end.
    switch (_verb) {
    case Verb::Post:
        return "POST";
    case Verb::Put:
        return "PUT";
    case Verb::Delete:
        return "DELETE";
    case Verb::Get:
        break;
    }
    return "GET";
}

void SimpleApiJob::addQueryParams(const QUrlQuery &params)
{
    // Replaces the parameters set before rather than adding to them.
    _additionalParams = params;
}

void SimpleApiJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

void SimpleApiJob::start()
{
    // Set last, so it wins over a header of the same name given through addRawHeader().
    _request.setRawHeader("OCS-APIREQUEST", "true");
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), _additionalParams);
    const QByteArray requestVerb = verbToString();
    // An empty body is sent as no body at all, whatever the verb.
    if (_body.isEmpty())
        sendRequest(requestVerb, url, _request);
    else
        sendRequest(requestVerb, url, _request, _body);
    AbstractNetworkJob::start();
}

bool SimpleApiJob::finished()
{
    const int statusCode = httpStatusOf(reply());
    qCDebug(lcSimpleApiJob) << path() << errorString() << statusCode;
    // Sent for failures as well; the receiver tells them apart by the status code or the job's
    // error.
    Q_EMIT resultReceived(statusCode);
    return true;
}

// JsonApiJob

JsonApiJob::JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : SimpleApiJob(account, path, parent)
{ }

void JsonApiJob::setBody(const QJsonDocument &body)
{
    SimpleApiJob::setBody(body.toJson());
    qCDebug(lcJsonApiJob) << "Set body for request:" << SimpleApiJob::body();
    // A null document serialises to nothing; then no content type is announced, and start() sends
    // the request without a body.
    if (!SimpleApiJob::body().isEmpty())
        request().setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
}

void JsonApiJob::start()
{
    // Added at the last moment, because addQueryParams() replaces the whole set and would drop the
    // item if it were there earlier.
    additionalParams().addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    SimpleApiJob::start();
}

bool JsonApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                         << "FINISHED WITH STATUS" << replyStatusString();

    // Two codes are in play: this one from HTTP, and the one inside the answer's envelope, which
    // is what jsonReceived() reports after a successful transfer.
    const int httpStatusCode = httpStatusOf(reply());
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString() << httpStatusCode;
        Q_EMIT jsonReceived(QJsonDocument(), httpStatusCode);
        return true;
    }

    const QByteArray body = reply()->readAll();
    // Checked on the raw bytes before parsing, because the parsed tree takes far more memory than
    // the text.
    if (JsonLimits::exceedsMembers(body)) {
        // Makes errorString() name the reason, which the reply cannot: the transfer itself
        // succeeded.
        _tooManyMembers = true;
        qCWarning(lcJsonApiJob) << "JSON answer of" << reply()->request().url().toDisplayString(QUrl::RemoveUserInfo)
                                << "holds more than" << JsonLimits::MaxMembers << "members; refused";
        Q_EMIT jsonReceived(QJsonDocument(), 0);
        return true;
    }

    QJsonParseError error {};
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    const bool isJson = error.error == QJsonParseError::NoError && !json.isNull();
    // Stays 0 when no code is found in any of the forms below.
    int statusCode = 0;
    // A missing level gives an undefined value and then an empty object, so the chain needs no
    // checks in between. The body {"ocs":{"meta":{"statuscode":200}}} gives 200.
    const QJsonValue meta = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("meta"));
    if (isJson && meta.toObject().value(QLatin1String("statuscode")).isDouble()) {
        // JSON is read as JSON: the code is where the envelope puts it, however it is spaced.
        statusCode = meta.toObject().value(QLatin1String("statuscode")).toInt();
    } else if (body.contains("<?xml version=\"1.0\"?>")) {
        // The answer came as XML although JSON was asked for. The code is still picked out, while
        // the document passed on is a null one.
        static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
        const auto rexMatch = rex.match(QString::fromUtf8(body));
        if (rexMatch.hasMatch())
            statusCode = rexMatch.captured(1).toInt();
    } else if (body.isEmpty() && httpStatusCode == 304) {
        qCWarning(lcJsonApiJob) << "Nothing changed so nothing to retrieve - status code: " << httpStatusCode;
        statusCode = httpStatusCode;
    } else if (!isJson) {
        // For a body that does not parse, such as a truncated one: a "statuscode":997 near its
        // start can still be found.
        static const QRegularExpression rex(QStringLiteral("\"statuscode\":(\\d+)"));
        const auto rexMatch = rex.match(QString::fromUtf8(body));
        if (rexMatch.hasMatch())
            statusCode = rexMatch.captured(1).toInt();
    }

    // Comes before jsonReceived(), so a receiver can note the ETag before it handles the data.
    if (reply()->header(QNetworkRequest::ETagHeader).isValid())
        Q_EMIT etagResponseHeaderReceived(reply()->header(QNetworkRequest::ETagHeader).toByteArray(), statusCode);

    // A 304 has no body by definition, so its failure to parse is expected. The log gets at most
    // 4096 bytes of the answer.
    if (!isJson && httpStatusCode != 304)
        qCWarning(lcJsonApiJob) << "invalid JSON!" << body.left(4096) << error.errorString();

    Q_EMIT jsonReceived(json, statusCode);
    return true;
}

QString JsonApiJob::errorString() const
{
    if (_tooManyMembers)
        return tr("The server's answer holds more than %1 members").arg(JsonLimits::MaxMembers);
    return SimpleApiJob::errorString();
}

bool JsonLimits::exceedsMembers(QByteArrayView json)
{
    // Counts commas and colons outside strings. An object of n members has n colons and n-1
    // commas: {"a":1,"b":2} has 3, within the 4 that two members may use. The test may let some
    // more array elements through, as these cost one comma each, but it does not refuse a document
    // within the bound.
    qint64 separators = 0;
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string. A backslash as the last byte moves the index past the end, and the loop
            // stops.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if ((c == ',' || c == ':') && ++separators > 2 * MaxMembers) {
            // A member costs a colon and a comma, an element a comma.
            return true;
        }
    }
    return false;
}

// Private links

void fetchPrivateLinkUrl(AccountPtr account, const QString &remotePath, const QByteArray &numericFileId,
    QObject *target, const std::function<void(const QString &url)> &targetFun)
{
    // The last resort, built from the file id the caller knows; it stays empty without one, and
    // `targetFun` then gets an empty string.
    QString oldUrl;
    if (!numericFileId.isEmpty())
        oldUrl = account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded);

    auto job = new PropfindJob(account, remotePath, target);
    // The namespace and the name are joined by a colon, the form that propertyLine() splits again
    // at the last colon.
    job->setProperties({ QByteArray(DavNamespace::Pl) + ":fileid", QByteArray(DavNamespace::Pl) + ":privatelink" });
    job->setTimeout(10 * 1000);
    // The server's own link comes first, then one built from the file id in the answer, then
    // `oldUrl`. The lambda holds its own copies, as this function has returned by then. With
    // `target` as parent and context, no callback runs once it is gone.
    QObject::connect(job, &PropfindJob::result, target, [=](const QVariantMap &result) {
        const QString privateLinkUrl = result.value(QStringLiteral("privatelink")).toString();
        const QByteArray numericFileId = result.value(QStringLiteral("fileid")).toByteArray();
        if (!privateLinkUrl.isEmpty())
            targetFun(privateLinkUrl);
        else if (!numericFileId.isEmpty())
            targetFun(account->deprecatedPrivateLinkUrl(numericFileId).toString(QUrl::FullyEncoded));
        else
            targetFun(oldUrl);
    });
    // A failed request still calls `targetFun`, so the caller gets an answer in either case.
    QObject::connect(job, &PropfindJob::finishedWithError, target, [=](QNetworkReply *) { targetFun(oldUrl); });
    job->start();
}

} // namespace TLN
