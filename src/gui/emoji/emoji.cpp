#include "emoji.h"

namespace TLN {

namespace {
const QLatin1String CustomEmojiPrefix("image://");
}

QDataStream &operator<<(QDataStream &stream, const Emoji &emoji)
{
    return stream << emoji.unicode << emoji.shortname;
}

QDataStream &operator>>(QDataStream &stream, Emoji &emoji)
{
    stream >> emoji.unicode >> emoji.shortname;
    emoji.isCustom = emoji.unicode.startsWith(CustomEmojiPrefix);
    return stream;
}

} // namespace TLN
