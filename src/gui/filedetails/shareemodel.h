#pragma once

#include "accountstate.h"
#include "sharee.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>

namespace TLN {

/// The recipients the server finds for the text typed into the sharing view's search field, less
/// those that already have a share of the item, ended by a row that offers (or reports) a search
/// on the global lookup server. A request goes out once the typing pauses.
class ShareeModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool shareItemIsFolder READ shareItemIsFolder WRITE setShareItemIsFolder NOTIFY shareItemIsFolderChanged)
    Q_PROPERTY(QString searchString READ searchString WRITE setSearchString NOTIFY searchStringChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(LookupMode lookupMode READ lookupMode WRITE setLookupMode NOTIFY lookupModeChanged)
    Q_PROPERTY(QVariantList shareeBlocklist READ shareeBlocklist WRITE setShareeBlocklist NOTIFY shareeBlocklistChanged)

public:
    enum class LookupMode { LocalSearch = 0, GlobalSearch = 1 };
    Q_ENUM(LookupMode)

    enum Roles {
        ShareeRole = Qt::UserRole + 1,
        AutoCompleterStringMatchRole,
        TypeRole,
        IconRole,
    };
    Q_ENUM(Roles)

    /// The pause after the last change of the search text before a request goes out.
    static constexpr int SearchDelayMs = 500;

    explicit ShareeModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] AccountState *accountState() const { return _accountState; }
    [[nodiscard]] bool shareItemIsFolder() const { return _shareItemIsFolder; }
    [[nodiscard]] QString searchString() const { return _searchString; }
    [[nodiscard]] bool fetchOngoing() const { return _fetchOngoing; }
    [[nodiscard]] LookupMode lookupMode() const { return _lookupMode; }
    [[nodiscard]] QVariantList shareeBlocklist() const;

Q_SIGNALS:
    void accountStateChanged();
    void shareItemIsFolderChanged();
    void searchStringChanged();
    void fetchOngoingChanged();
    void lookupModeChanged();
    void shareeBlocklistChanged();
    void shareesReady();
    void displayErrorMessage(int code, const QString &message);

public Q_SLOTS:
    void setAccountState(TLN::AccountState *accountState);
    void setShareItemIsFolder(bool shareItemIsFolder);
    void setSearchString(const QString &searchString);
    void setLookupMode(TLN::ShareeModel::LookupMode lookupMode);
    void setShareeBlocklist(const QVariantList &shareeBlocklist);
    void searchGlobally();
    void fetch();

private Q_SLOTS:
    void shareesFetched(const QJsonDocument &reply);
    void insertSearchGloballyItem(const QList<TLN::ShareePtr> &newShareesFetched);
    void filterSharees();
    void slotDarkModeChanged();

private:
    [[nodiscard]] bool isBlocked(const ShareePtr &sharee) const;
    void clearRows();
    void setFetchOngoing(bool ongoing);

    QTimer _searchTimer;
    QPointer<AccountState> _accountState;
    QString _searchString;
    bool _shareItemIsFolder = false;
    bool _fetchOngoing = false;
    LookupMode _lookupMode = LookupMode::LocalSearch;
    QList<ShareePtr> _sharees;
    QList<ShareePtr> _shareeBlocklist;
    ShareePtr _searchGloballyPlaceholder;
    /// Numbers the requests, so that only the reply to the latest one changes the rows.
    quint64 _latestRequest = 0;
};

} // namespace TLN
