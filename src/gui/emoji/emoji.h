#pragma once

#include <QDataStream>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace TLN {

/// One emoji of the status picker: its text and its short name (":grinning:"). A custom emoji
/// carries an image reference ("image://...") in place of the text.
struct Emoji
{
    Q_GADGET
    Q_PROPERTY(QString unicode MEMBER unicode)
    Q_PROPERTY(QString shortname MEMBER shortname)
    Q_PROPERTY(bool isCustom MEMBER isCustom)

public:
    Emoji() = default;
    Emoji(QString unicodeText, QString shortName, bool custom = false)
        : unicode(std::move(unicodeText))
        , shortname(std::move(shortName))
        , isCustom(custom)
    {
    }

    QString unicode;
    QString shortname;
    bool isCustom = false;
};

/// The stream holds the two texts only: whether an emoji is custom follows from its text.
QDataStream &operator<<(QDataStream &stream, const Emoji &emoji);
QDataStream &operator>>(QDataStream &stream, Emoji &emoji);

} // namespace TLN

Q_DECLARE_METATYPE(TLN::Emoji)
