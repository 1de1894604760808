/*
 * Turns the compiled-in rows into the lists the picker reads. Each table is built once, during
 * static initialisation, by buildTable(), which also registers the emoji type.
 */
#include "emojitables.h"

#include "emoji.h"
#include "emojitablerows.h"

#include <vector>

namespace TLN::EmojiTables {

QVariantList buildTable(const EmojiTableRows::Row *rows, int count)
{
    // Stored histories name the type, so it must be known before anything reads one.
    qRegisterMetaType<Emoji>("TLN::Emoji");
    std::vector<QVariant> variants;
    variants.reserve(count);
    // The emoji text is decoded as UTF-8, but the short name as Latin-1, one character per byte,
    // so short names must stay within that range.
    for (int i = 0; i < count; ++i)
        variants.emplace_back(QVariant::fromValue(Emoji(QString::fromUtf8(rows[i].unicode), QString::fromLatin1(rows[i].shortname))));
    // Move iterators hand the variants over to the list instead of copying each one.
    return QVariantList(std::make_move_iterator(variants.begin()), std::make_move_iterator(variants.end()));
}

// The order here is the row order of EmojiCategoriesModel. Every label except "history" must equal
// one in EmojiModel::model(), or choosing that category would show the history.
const QList<QPair<QString, QString>> categories = {
    { QString::fromUtf8("\u231B\uFE0F"), QStringLiteral("history") },
    { QString::fromUtf8("\U0001F60F"), QStringLiteral("people") },
    { QString::fromUtf8("\U0001F332"), QStringLiteral("nature") },
    { QString::fromUtf8("\U0001F35B"), QStringLiteral("food") },
    { QString::fromUtf8("\U0001F681"), QStringLiteral("activity") },
    { QString::fromUtf8("\U0001F685"), QStringLiteral("travel") },
    { QString::fromUtf8("\U0001F4A1"), QStringLiteral("objects") },
    { QString::fromUtf8("\U0001F523"), QStringLiteral("symbols") },
    { QString::fromUtf8("\U0001F3C1"), QStringLiteral("flags") },
};

// The extern declarations in emojitables.h give these constants external linkage; without that
// include they would be local to this file.
const QVariantList people = buildTable(EmojiTableRows::people, EmojiTableRows::peopleCount);
const QVariantList nature = buildTable(EmojiTableRows::nature, EmojiTableRows::natureCount);
const QVariantList food = buildTable(EmojiTableRows::food, EmojiTableRows::foodCount);
const QVariantList activity = buildTable(EmojiTableRows::activity, EmojiTableRows::activityCount);
const QVariantList travel = buildTable(EmojiTableRows::travel, EmojiTableRows::travelCount);
const QVariantList objects = buildTable(EmojiTableRows::objects, EmojiTableRows::objectsCount);
const QVariantList symbols = buildTable(EmojiTableRows::symbols, EmojiTableRows::symbolsCount);
const QVariantList flags = buildTable(EmojiTableRows::flags, EmojiTableRows::flagsCount);

} // namespace TLN::EmojiTables
