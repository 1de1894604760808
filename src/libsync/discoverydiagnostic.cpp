/*
 * Builds one log line that sets the journal's, the local and the server's view of a name side by
 * side. line() first checks that the strings are printable ASCII without quotes or backslashes and
 * that both item types have a name; if so, it fills one byte buffer through Writer and converts it
 * to a QString once. Otherwise it hands the same views to lineThroughDebugStream(), which leaves
 * the escaping to QDebug. Both methods must give the same text, so a label, field or separator
 * changed in one has to be changed in the other.
 */
#include "discoverydiagnostic.h"

#include "discoveryphase.h"
#include "syncjournalfilerecord.h"

#include <QDebug>
#include <QMetaEnum>

#include <charconv>
#include <cstring>

namespace TLN {

namespace {

const char *lockText(bool locked)
{
    return locked ? "locked" : "not locked";
}

/// Text the debug stream writes between quotes unchanged.
bool isPlain(QStringView text)
{
    for (const QChar c : text) {
        // Units above 0x7e are refused as well, since Writer::quoted() later narrows each one to a
        // single byte: U+0142 would be cut to 0x42 and come out as "B". An empty text passes.
        const char16_t u = c.unicode();
        if (u < 0x20 || u > 0x7e || u == u'"' || u == u'\\')
            return false;
    }
    return true;
}

bool isPlain(QByteArrayView bytes)
{
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second. So the UTF-8 bytes of a non-ASCII character send the
    // line to the debug stream on either kind of platform.
    for (const char c : bytes) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

/// The name of an item type as the debug stream writes it, or nothing for a value without one.
QLatin1StringView typeName(LowSyncEnums::ItemType type)
{
    // valueToKey() returns null for a value without an enumerator. line() looks for exactly that
    // null view with isNull(), so it must not become an empty but non-null string.
    static const QMetaEnum meta = QMetaEnum::fromType<LowSyncEnums::ItemType>();
    const char *key = meta.valueToKey(type);
    return key ? QLatin1StringView(key) : QLatin1StringView();
}

/// Puts the line together as bytes and turns it into text once: it is written only where every
/// value is printable ASCII, and one conversion of the whole line costs far less than one per piece.
/// The buffer is sized once for the longest line the values can give.
class Writer
{
public:
    /// Room for the labels, numbers, flags and type names, whatever their values.
    static constexpr qsizetype FixedPartsRoom = 1024;

    // None of the writing methods checks for room, so valuesSize has to cover the strings of
    // variable length written later. Values of 80 bytes in all give a buffer of 1104 bytes, of
    // which 1024 are left for labels, quotes, separators, numbers and flags.
    explicit Writer(qsizetype valuesSize)
        : _bytes(FixedPartsRoom + valuesSize, Qt::Uninitialized)
        , _out(_bytes.data())
    {
    }
    // N includes the literal's terminating zero, so "//" has N = 3 and adds two bytes. This is
    // meant for literals: a partly filled char array would be copied to its full length.
    template<qsizetype N>
    Writer &raw(const char (&text)[N])
    {
        return bytes(text, N - 1);
    }
    Writer &text(const char *value) { return bytes(value, qsizetype(std::strlen(value))); }
    Writer &text(QLatin1StringView value) { return bytes(value.data(), value.size()); }
    Writer &quoted(QStringView value)
    {
        *_out++ = '"';
        for (const QChar c : value)
            *_out++ = char(c.unicode()); // printable ASCII, checked by the caller
        *_out++ = '"';
        return *this;
    }
    Writer &quoted(QByteArrayView value)
    {
        *_out++ = '"';
        bytes(value.data(), value.size());
        *_out++ = '"';
        return *this;
    }
    template<typename Integer>
    Writer &number(Integer value)
    {
        // The longest 64-bit values take 20 characters in decimal, such as -9223372036854775808,
        // so 24 bytes suffice. to_chars() writes no terminating zero; the end it returns is where
        // the next piece starts.
        _out = std::to_chars(_out, _out + 24, value).ptr;
        return *this;
    }
    Writer &flag(bool value) { return value ? raw("true") : raw("false"); }
    Writer &type(QLatin1StringView name) { return raw("LowSyncEnums::").text(name); }
    QString take() const
    {
        Q_ASSERT(_out <= _bytes.constData() + _bytes.size());
        return QString::fromLatin1(_bytes.constData(), _out - _bytes.constData());
    }

private:
    Writer &bytes(const char *data, qsizetype size)
    {
        std::memcpy(_out, data, size_t(size));
        _out += size;
        return *this;
    }

    // _out points into this buffer, which must therefore be declared, and so constructed, before
    // it. A copied Writer would still write through the first one's pointer, so use it as a single
    // local object.
    QByteArray _bytes;
    char *_out;
};

} // namespace

QString DiscoveryDiagnostic::line(const Views &v)
{
    using namespace LowSyncEnums;
    const SyncJournalFileRecord &db = v.db;
    const LocalInfo &local = v.local;
    const RemoteInfo &server = v.server;
    const QString dbPerm = db._remotePerm.toString();
    const QString serverPerm = server.remotePerm.toString();
    const QString dbMangled = db.e2eMangledName();
    const QString &serverMangled = server.e2eMangledName;
    const QLatin1StringView dbType = typeName(db._type);
    const QLatin1StringView localType = typeName(local.type);
    const bool plain = isPlain(v.path) && isPlain(db._etag) && isPlain(server.etag) && isPlain(db._checksumHeader)
        && isPlain(server.checksumHeader) && isPlain(dbPerm) && isPlain(serverPerm) && isPlain(db._fileId)
        && isPlain(server.fileId) && isPlain(dbMangled) && isPlain(serverMangled) && !dbType.isNull()
        && !localType.isNull();
    if (!plain)
        return lineThroughDebugStream(v);

    // A string added to the line has to be added to the check above and to this sum. The presence
    // texts are in neither: they are written as they are and must fit in the fixed room.
    const qsizetype valuesSize = v.path.size() + db._etag.size() + server.etag.size() + db._checksumHeader.size()
        + server.checksumHeader.size() + dbPerm.size() + serverPerm.size() + db._fileId.size() + server.fileId.size()
        + dbMangled.size() + serverMangled.size() + dbType.size() + localType.size();
    Writer w(valuesSize);
    w.raw("Processing ").quoted(v.path).raw(" | (db/local/remote)");
    w.raw(" | valid: ").flag(db.isValid()).raw("/").text(v.localPresence).raw("/").text(v.serverPresence);
    w.raw(" | mtime: ").number(db._modtime).raw("/").number(local.modtime).raw("/").number(server.modtime);
    w.raw(" | size: ").number(db._fileSize).raw("/").number(local.size).raw("/").number(server.size);
    w.raw(" | etag: ").quoted(db._etag).raw("//").quoted(server.etag);
    w.raw(" | checksum: ").quoted(db._checksumHeader).raw("//").quoted(server.checksumHeader);
    w.raw(" | perm: ").quoted(dbPerm).raw("//").quoted(serverPerm);
    w.raw(" | fileid: ").quoted(db._fileId).raw("//").quoted(server.fileId);
    w.raw(" | inode: ").number(quint64(db._inode)).raw("/").number(quint64(local.inode)).raw("/");
    w.raw(" | type: ").type(dbType).raw("/").type(localType).raw("/");
    w.type(QLatin1StringView(server.isDirectory ? "ItemTypeDirectory" : "ItemTypeFile"));
    w.raw(" | e2ee: ").flag(db.isE2eEncrypted()).raw("/").flag(server.isE2eEncrypted);
    w.raw(" | e2eeMangledName: ").quoted(dbMangled).raw("/").quoted(serverMangled);
    w.raw(" | file lock: ").text(lockText(db._lockInfo._locked)).raw("//");
    // Without a server entry nothing follows the "//", here and for the lock type below. The lock
    // type from the journal is likewise written just when the record is locked.
    if (v.hasServer)
        w.text(lockText(server.locked == SyncFileItem::LockStatus::LockedItem));
    w.raw(" | file lock type: ");
    if (db._lockInfo._locked)
        w.number(qint64(db._lockInfo._lockOwnerType));
    w.raw("//");
    if (v.hasServer)
        w.number(qint64(static_cast<int>(server.lockOwnerType)));
    w.raw(" | live photo: ").flag(db._isLivePhoto).raw("//").flag(server.isLivePhoto);
    w.raw(" | metadata missing: /").flag(local.isMetadataMissing).raw("/");
    return w.take();
}

QString DiscoveryDiagnostic::lineThroughDebugStream(const Views &v)
{
    using namespace LowSyncEnums;
    const SyncJournalFileRecord &db = v.db;
    const LocalInfo &local = v.local;
    const RemoteInfo &server = v.server;
    QString diagnostic;
    QDebug d(&diagnostic);
    d.nospace() << "Processing " << v.path << " | (db/local/remote)"
                << " | valid: " << db.isValid() << "/" << v.localPresence << "/" << v.serverPresence
                << " | mtime: " << db._modtime << "/" << local.modtime << "/" << server.modtime
                << " | size: " << db._fileSize << "/" << local.size << "/" << server.size << " | etag: " << db._etag
                << "//" << server.etag << " | checksum: " << db._checksumHeader << "//" << server.checksumHeader
                << " | perm: " << db._remotePerm.toString() << "//" << server.remotePerm.toString()
                << " | fileid: " << db._fileId << "//" << server.fileId << " | inode: " << db._inode << "/"
                << local.inode << "/"
                << " | type: " << db._type << "/" << local.type << "/"
                << (server.isDirectory ? ItemTypeDirectory : ItemTypeFile) << " | e2ee: " << db.isE2eEncrypted()
                << "/" << server.isE2eEncrypted << " | e2eeMangledName: " << db.e2eMangledName() << "/"
                << server.e2eMangledName << " | file lock: " << lockText(db._lockInfo._locked) << "//"
                << (v.hasServer ? lockText(server.locked == SyncFileItem::LockStatus::LockedItem) : "")
                << " | file lock type: ";
    if (db._lockInfo._locked)
        d << db._lockInfo._lockOwnerType;
    d << "//";
    if (v.hasServer)
        d << static_cast<int>(server.lockOwnerType);
    d << " | live photo: " << db._isLivePhoto << "//" << server.isLivePhoto << " | metadata missing: /"
      << local.isMetadataMissing << "/";
    return diagnostic;
}

} // namespace TLN
