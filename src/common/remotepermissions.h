#pragma once

#include "lowsynclib.h"

#include <QByteArray>
#include <QDebug>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariant>

namespace TLN {

/// What the user may do with an item, as the server reports it in permission letters.
///
/// A set that was never received (null) is told apart from one that grants nothing: bit 0 marks
/// a received set, bit n (1 to 11) stands for the n-th letter of " GWDNVCKRSMm".
class TLN_LOWSYNC_EXPORT RemotePermissions
{
public:
    /// Bit 0: the set was received from the server.
    static constexpr quint16 notNullMask = 0x1;

    enum Permissions {
        CanRead = 1, // G
        CanWrite = 2, // W
        CanDelete = 3, // D
        CanRename = 4, // N
        CanMove = 5, // V
        CanAddFile = 6, // C
        CanAddSubDirectories = 7, // K
        CanReshare = 8, // R
        IsShared = 9, // S
        IsMounted = 10, // M: the root of mounted storage
        IsMountedSub = 11, // m: inside mounted storage, below its root
    };

    /// How the "is-mount-root" property of an item changes its mounted letter.
    enum class MountedPermissionAlgorithm {
        UseMountRootProperty = 0,
        IgnoreMountRootProperty = 1,
    };
    using enum MountedPermissionAlgorithm;

    /// The null set: nothing was received.
    RemotePermissions() = default;

    [[nodiscard]] bool isNull() const { return !(_value & notNullMask); }
    [[nodiscard]] bool hasPermission(Permissions p) const { return _value & (1u << p); }
    /// Also makes a null set non-null.
    void setPermission(Permissions p) { _value |= static_cast<quint16>((1u << p) | notNullMask); }
    /// The set stays non-null even when no permission is left.
    void unsetPermission(Permissions p) { _value &= static_cast<quint16>(~(1u << p)); }

    /// The letters of the granted permissions in table order; a single blank for a received set
    /// that grants nothing (so that it is not read back as null); empty for a null set.
    [[nodiscard]] QByteArray toDbValue() const;
    /// The same letters as text.
    [[nodiscard]] QString toString() const;

    /// The reverse of toDbValue(): bytes that are not permission letters are ignored.
    static RemotePermissions fromDbValue(const QByteArray &value);

    /// Parses the server's letters; never null, even for an empty string.
    static RemotePermissions fromServerString(
        const QString &value, MountedPermissionAlgorithm algorithm, const QMap<QString, QString> &otherProperties);
    static RemotePermissions fromServerString(
        const QString &value, MountedPermissionAlgorithm algorithm, const QVariantMap &otherProperties);

    friend bool operator==(RemotePermissions a, RemotePermissions b) { return a._value == b._value; }
    friend bool operator!=(RemotePermissions a, RemotePermissions b) { return a._value != b._value; }

    friend QDebug operator<<(QDebug dbg, RemotePermissions p) { return dbg << p.toString(); }

private:
    template<typename Char> static RemotePermissions fromLetters(const Char *letters, qsizetype size);
    /// Trades M for m when the item is not the root of the mounted storage it lies in.
    void applyMountRoot(bool isMountRoot);

    quint16 _value = 0;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::RemotePermissions)
