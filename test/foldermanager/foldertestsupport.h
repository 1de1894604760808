#pragma once

// Accounts on the test server and folders on temporary local folders for the folder-manager tests.

#include "../accounts/accounttestsupport.h"
#include "accountmanager.h"
#include "accountstate.h"
#include "configfile.h"
#include "corvathtestserver.h"
#include "folder.h"
#include "folderman.h"
#include "messagecapture.h"
#include "testenvironment.h"

#include <QDir>
#include <QSettings>
#include <QTest>

namespace TLN {

/// Reaches the state a folder keeps to itself, to set up tray and scheduling cases directly.
class FolderTestAccess
{
public:
    static void setResult(Folder &folder, SyncResult::Status status, int oldConflicts = 0)
    {
        folder._syncResult.setStatus(status);
        folder._syncResult.setNumOldConflictItems(oldConflicts);
    }
    static void clearErrors(Folder &folder) { folder._syncResult.clearErrors(); }
    /// A run that completed `items` and ended, as the engine reports one.
    static void finishRun(Folder &folder, const QList<SyncFileItemPtr> &items)
    {
        folder.prepareToSync();
        folder._failedItemsThisRun = 0;
        folder._failedEncryptedItemsThisRun = 0;
        for (const SyncFileItemPtr &item : items)
            folder.slotItemCompleted(item, ErrorCategory::GenericError);
        folder.slotSyncFinished(true);
    }
    static void setConsecutiveFailingSyncs(Folder &folder, int count) { folder._consecutiveFailingSyncs = count; }
};

namespace Test {

    /// An account of the test server's user, known to the account manager, connected.
    inline AccountState *addConnectedAccount(
        const QUrl &url, const QString &id, const QString &user, const QString &password, bool connect = true)
    {
        AccountPtr account = makeWebFlowAccount(url, id, user, password);
        account->setDavUser(user);
        AccountState *state = AccountManager::instance()->addAccount(account);
        if (connect) {
            state->checkConnectivity();
            if (!QTest::qWaitFor([state] { return state->isConnected(); }, 10000))
                qWarning() << "account" << id << "did not connect";
        }
        return state;
    }

    inline FolderDefinition definition(const QString &alias, const QString &localPath, const QString &targetPath = QStringLiteral("/"))
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::prepareLocalPath(localPath);
        definition.targetPath = FolderDefinition::prepareTargetPath(targetPath);
        return definition;
    }

    /// The groups below "Accounts/<id>" that hold the alias, with the definition's "version".
    inline QMap<QString, int> storedGroups(const QString &accountId, const QString &alias)
    {
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QMap<QString, int> groups;
        for (const QString &group : { QStringLiteral("Folders"), QStringLiteral("Multifolders"), QStringLiteral("FoldersWithPlaceholders") }) {
            const QString prefix = QStringLiteral("Accounts/%1/%2/%3/").arg(accountId, group, FolderMan::escapeAlias(alias));
            if (settings.contains(prefix + QStringLiteral("localPath")))
                groups.insert(group, settings.value(prefix + QStringLiteral("version"), 1).toInt());
        }
        return groups;
    }

} // namespace Test
} // namespace TLN
