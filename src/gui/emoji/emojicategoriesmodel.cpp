/*
 * Serves the fixed category table as a flat list, one row per entry, with the icon emoji and the
 * label under separate roles.
 */
#include "emojicategoriesmodel.h"

#include "emojitables.h"

namespace TLN {

EmojiCategoriesModel::~EmojiCategoriesModel() = default;

int EmojiCategoriesModel::rowCount(const QModelIndex &) const
{
    return int(EmojiTables::categories.size());
}

QVariant EmojiCategoriesModel::data(const QModelIndex &index, int role) const
{
    // at() requires a row inside the table, so an index outside it gets an empty value here
    // instead.
    if (!index.isValid() || index.row() < 0 || index.row() >= EmojiTables::categories.size())
        return {};
    const auto &category = EmojiTables::categories.at(index.row());
    switch (role) {
    case EmojiRole:
        return category.first;
    case LabelRole:
        return category.second;
    default:
        return {};
    }
}

QHash<int, QByteArray> EmojiCategoriesModel::roleNames() const
{
    return { { EmojiRole, QByteArrayLiteral("emoji") }, { LabelRole, QByteArrayLiteral("label") } };
}

} // namespace TLN
