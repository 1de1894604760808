/*
 * Turns permission letters from the server or the journal into a bit set and back. Both ways share
 * one letter table in which a letter's position is its bit, so the table must keep the order of
 * the enum. Parsing marks the set as received before it reads a letter, and writing gives a blank
 * for a received set without letters, which keeps null and empty apart through a round trip.
 */
#include "remotepermissions.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcRemotePermissions, "corvath.sync.remotepermissions", QtInfoMsg)

namespace {
// Position n holds the letter of bit n; position 0 (the non-null marker) has no letter.
constexpr char letters[] = " GWDNVCKRSMm";
constexpr int permissionsCount = RemotePermissions::IsMountedSub;
// The array has 13 bytes with its closing zero; less one, that is the blank and 11 letters.
static_assert(sizeof(letters) - 1 == permissionsCount + 1);

// The search starts at 1, so the blank gives -1 like an unknown character.
int bitOfLetter(char32_t c)
{
    for (int bit = 1; bit <= permissionsCount; ++bit) {
        if (c == static_cast<char32_t>(letters[bit])) {
            return bit;
        }
    }
    return -1;
}
} // namespace

template<typename Char> RemotePermissions RemotePermissions::fromLetters(const Char *text, qsizetype size)
{
    RemotePermissions perm;
    perm._value = notNullMask;
    for (qsizetype i = 0; i < size; ++i) {
        const int bit = bitOfLetter(static_cast<char32_t>(text[i]));
        // Unknown letters are skipped: "GxW" gives 1 + 2 + 4 = 7.
        if (bit > 0) {
            perm._value |= static_cast<quint16>(1u << bit);
        }
    }
    return perm;
}

QByteArray RemotePermissions::toDbValue() const
{
    QByteArray result;
    if (isNull()) {
        return result;
    }
    result.reserve(permissionsCount);
    for (int bit = 1; bit <= permissionsCount; ++bit) {
        if (_value & (1u << bit)) {
            result.append(letters[bit]);
        }
    }
    if (result.isEmpty()) {
        // A received set that grants nothing must not read back as null.
        result.append(' ');
    }
    return result;
}

QString RemotePermissions::toString() const
{
    return QString::fromLatin1(toDbValue());
}

RemotePermissions RemotePermissions::fromDbValue(const QByteArray &value)
{
    if (value.isEmpty()) {
        return {};
    }
    return fromLetters(reinterpret_cast<const unsigned char *>(value.constData()), value.size());
}

void RemotePermissions::applyMountRoot(bool isMountRoot)
{
    // "GM" is 1027 (1 + 2 + 1024) and becomes 2051, "Gm". A set without M stays as it is.
    if (!isMountRoot && hasPermission(IsMounted)) {
        unsetPermission(IsMounted);
        setPermission(IsMountedSub);
    }
}

RemotePermissions RemotePermissions::fromServerString(
    const QString &value, MountedPermissionAlgorithm algorithm, const QMap<QString, QString> &otherProperties)
{
    qCInfo(lcRemotePermissions) << "decoding" << value;
    auto perm = fromLetters(value.utf16(), value.size());
    if (algorithm == UseMountRootProperty) {
        const auto it = otherProperties.constFind(QStringLiteral("is-mount-root"));
        // A missing property means not the root; a present one means the root unless it reads
        // exactly "false".
        perm.applyMountRoot(it != otherProperties.cend() && *it != QLatin1String("false"));
    }
    return perm;
}

RemotePermissions RemotePermissions::fromServerString(
    const QString &value, MountedPermissionAlgorithm algorithm, const QVariantMap &otherProperties)
{
    qCInfo(lcRemotePermissions) << "decoding" << value;
    auto perm = fromLetters(value.utf16(), value.size());
    if (algorithm == UseMountRootProperty) {
        const auto it = otherProperties.constFind(QStringLiteral("is-mount-root"));
        perm.applyMountRoot(it != otherProperties.cend() && *it != QVariant(QStringLiteral("false")));
    }
    return perm;
}

} // namespace TLN
