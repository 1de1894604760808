#pragma once

#include "accountstate.h"

#include <QAbstractListModel>

namespace TLN {

/// The current account's server apps for the tray's apps menu; the featured chat app is left out
/// where the header offers it already.
class UserAppsModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum UserAppsRoles { NameRole = Qt::UserRole + 1, UrlRole, IconUrlRole };

    static UserAppsModel *instance();

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    void rebuildAppList();

public Q_SLOTS:
    void openAppUrl(const QUrl &url);

private:
    UserAppsModel() = default;

    AccountAppList _apps;
};

} // namespace TLN
