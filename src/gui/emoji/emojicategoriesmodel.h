#pragma once

#include <QAbstractListModel>

namespace TLN {

/// The picker's header: the nine emoji categories with their icon emoji ("emoji", role 0) and
/// their label ("label", role 1).
class EmojiCategoriesModel : public QAbstractListModel
{
public:
    enum Roles {
        EmojiRole = 0,
        LabelRole = 1,
    };

    using QAbstractListModel::QAbstractListModel;
    ~EmojiCategoriesModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

} // namespace TLN
