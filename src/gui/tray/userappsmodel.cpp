/*
 * Serves the current user's server apps as rows and opens their addresses in the browser. It does
 * not watch for changes: rebuildAppList has to be called after the user or the apps change, and it
 * empties the list before refilling it.
 */
#include "userappsmodel.h"

#include "guiutility.h"
#include "user.h"
#include "usermodel.h"

namespace TLN {

UserAppsModel *UserAppsModel::instance()
{
    static UserAppsModel *model = new UserAppsModel;
    return model;
}

int UserAppsModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_apps.size());
}

QVariant UserAppsModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= _apps.size() || !_apps.at(index.row()))
        return {};
    const AccountApp *app = _apps.at(index.row());
    switch (role) {
    case NameRole:
        return app->name();
    case UrlRole:
        return app->url();
    case IconUrlRole:
        return app->iconUrl().toString();
    default:
        return {};
    }
}

QHash<int, QByteArray> UserAppsModel::roleNames() const
{
    return { { NameRole, "appName" }, { UrlRole, "appUrl" }, { IconUrlRole, "appIconUrl" } };
}

void UserAppsModel::rebuildAppList()
{
    // An empty list must skip this, as the last row would be -1 and beginRemoveRows needs a valid
    // range.
    if (!_apps.isEmpty()) {
        beginRemoveRows({}, 0, int(_apps.size()) - 1);
        _apps.clear();
        endRemoveRows();
    }
    User *user = UserModel::instance()->currentUser();
    if (!user || user->accountState()->appList().isEmpty())
        return;
    const AccountApp *chat = user->chatApp();
    for (AccountApp *app : user->accountState()->appList()) {
        // With the assistant enabled the featured app opens that instead, so the chat app then
        // stays in this list.
        if (chat && app->id() == chat->id() && !user->isAssistantEnabled())
            continue;
        beginInsertRows({}, int(_apps.size()), int(_apps.size()));
        _apps.append(app);
        endInsertRows();
    }
}

void UserAppsModel::openAppUrl(const QUrl &url)
{
    Utility::openBrowser(url);
}

} // namespace TLN
