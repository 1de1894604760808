#pragma once

#include <QLoggingCategory>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcSharing)

namespace TLN {

/// A possible recipient of a share (user, group, e-mail address, federated user, team, room), or
/// the last row of a recipient search that offers or reports a search on the lookup server.
class Sharee
{
    Q_GADGET
    Q_PROPERTY(QString format READ format)
    Q_PROPERTY(QString shareWith MEMBER _shareWith)
    Q_PROPERTY(QString displayName MEMBER _displayName)
    Q_PROPERTY(QString iconUrlColoured MEMBER _iconUrlColoured)
    Q_PROPERTY(Type type MEMBER _type)

public:
    // The numbers are the sharing API's share types; 999 and 1000 are the client's own.
    enum Type {
        Invalid = -1,
        User = 0,
        Group = 1,
        Email = 4,
        Federated = 6,
        Circle = 7,
        Room = 10,
        LookupServerSearch = 999,
        LookupServerSearchResults = 1000,
    };
    Q_ENUM(Type)

    explicit Sharee(const QString &shareWith = {}, const QString &displayName = {}, Type type = Invalid,
        const QString &iconUrl = {});

    /// The display name followed by the kind of recipient (" (group)", " (email)", ...).
    [[nodiscard]] QString format() const;
    [[nodiscard]] QString shareWith() const { return _shareWith; }
    [[nodiscard]] QString displayName() const { return _displayName; }
    [[nodiscard]] QString iconUrlColoured() const { return _iconUrlColoured; }
    [[nodiscard]] Type type() const { return _type; }

    void setDisplayName(const QString &displayName);
    void setType(Type type);
    void setAutoColourIcon(bool autoColourIcon);
    /// Follows the light or dark scheme; true when the coloured icon address changed.
    bool updateIconUrl();

    /// Whether an id may stand as one segment of a request path or an avatar address: not
    /// empty, not "." or "..", and without "/", "?", "#" or "\".
    static bool isPlainSegment(const QString &id);

private:
    QString _shareWith;
    QString _displayName;
    QString _iconUrlColoured;
    QString _iconColour;
    Type _type = Invalid;
    QString _iconUrl;
    bool _autoColourIcon = false;
};

using ShareePtr = QSharedPointer<Sharee>;

} // namespace TLN

Q_DECLARE_METATYPE(TLN::ShareePtr)
