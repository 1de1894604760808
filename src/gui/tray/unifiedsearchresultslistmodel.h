/*
 * Declares a Qt list model that holds the search hits of several providers as one flat list and
 * offers rows, search term, error text and progress flags to QML through roles and properties. A
 * term comes in through setSearchTerm(), and a timer member stands between the edits and the
 * search itself. Answers reach the private slots as JSON with a status code, for the provider list
 * and for single providers apart. The rows are kept in _results and the providers by a string key
 * in _providers.
 */
#pragma once

#include "unifiedsearchprovider.h"
#include "unifiedsearchresult.h"

#include <QAbstractListModel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QTimer>

namespace TLN {

class AccountState;

/// The results of the tray's search field: once typing pauses, every search provider of the
/// server is asked in parallel and the answers stand together under their provider's name.
class UnifiedSearchResultsListModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(bool isSearchInProgress READ isSearchInProgress NOTIFY isSearchInProgressChanged)
    Q_PROPERTY(QString currentFetchMoreInProgressProviderId READ currentFetchMoreInProgressProviderId NOTIFY
            currentFetchMoreInProgressProviderIdChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)
    Q_PROPERTY(QString searchTerm READ searchTerm WRITE setSearchTerm NOTIFY searchTermChanged)
    Q_PROPERTY(
        bool waitingForSearchTermEditEnd READ waitingForSearchTermEditEnd NOTIFY waitingForSearchTermEditEndChanged)

public:
    enum DataRole {
        // Starts one above Qt::UserRole to stay clear of the roles Qt reserves for itself. The
        // rest count up from here, so an entry put in the middle shifts the values of those after
        // it.
        ProviderNameRole = Qt::UserRole + 1,
        ProviderIdRole,
        DarkImagePlaceholderRole,
        LightImagePlaceholderRole,
        DarkIconsRole,
        LightIconsRole,
        DarkIconsIsThumbnailRole,
        LightIconsIsThumbnailRole,
        TitleRole,
        SublineRole,
        ResourceUrlRole,
        RoundedRole,
        TypeRole,
        TypeAsStringRole,
    };

    static constexpr int SearchTermEditingFinishedSearchStartDelayMsecs = 800;
    /// Pages with fewer entries than this have no further page.
    static constexpr int MinimumEntriesNumberToShowLoadMore = 5;

    explicit UnifiedSearchResultsListModel(AccountState *accountState, QObject *parent = nullptr);

    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // True in both phases: while the provider list is being fetched, and while at least one job
    // connection is held. QML reads it again only on isSearchInProgressChanged, so a change to
    // either member needs that signal.
    [[nodiscard]] bool isSearchInProgress() const { return !_searchJobConnections.isEmpty() || _fetchingProviders; }
    [[nodiscard]] QString currentFetchMoreInProgressProviderId() const { return _currentFetchMoreInProgressProviderId; }
    [[nodiscard]] QString searchTerm() const { return _searchTerm; }
    [[nodiscard]] QString errorString() const { return _errorString; }
    [[nodiscard]] bool waitingForSearchTermEditEnd() const { return _waitingForSearchTermEditEnd; }

    Q_INVOKABLE void resultClicked(const QString &providerId, const QUrl &resourceUrl) const;
    Q_INVOKABLE void fetchMoreTriggerClicked(const QString &providerId);

    /// The image-source text of a result and whether it begins with a thumbnail.
    static QPair<QString, bool> iconsFromThumbnailAndFallbackIcon(
        const QString &thumbnailUrl, const QString &fallbackIcon, const QUrl &serverUrl, bool dark);

Q_SIGNALS:
    void currentFetchMoreInProgressProviderIdChanged();
    void isSearchInProgressChanged();
    void errorStringChanged();
    void searchTermChanged();
    void waitingForSearchTermEditEndChanged();

public Q_SLOTS:
    void setSearchTerm(const QString &term);

private Q_SLOTS:
    void slotSearchTermEditingFinished();
    void slotFetchProvidersFinished(const QJsonDocument &json, int statusCode);
    void slotSearchForProviderFinished(const QJsonDocument &json, int statusCode);

private:
    void startSearch();
    void startSearchForProvider(const QString &providerId, qint32 cursor = -1);
    void parseResultsForProvider(const QJsonObject &data, const QString &providerId, bool fetchedMore);
    // Takes the list by value, so it can be reordered or changed here without touching the
    // caller's copy.
    void appendResults(QList<UnifiedSearchResult> results, const UnifiedSearchProvider &provider);
    void appendResultsToProvider(const QList<UnifiedSearchResult> &results, const UnifiedSearchProvider &provider);
    void removeFetchMoreTrigger(const QString &providerId);
    void disconnectAndClearSearchJobs();
    void clearCurrentFetchMoreInProgressProviderId();
    void appendError(const QString &error);
    void setFetchingProviders(bool fetching);
    [[nodiscard]] static QString placeholder(const QString &providerId, bool dark);

    QMap<QString, UnifiedSearchProvider> _providers;
    QList<UnifiedSearchResult> _results;
    QString _searchTerm;
    QString _errorString;
    QString _currentFetchMoreInProgressProviderId;
    // An entry left behind after its job has ended would keep isSearchInProgress() true, so
    // entries must go with their jobs.
    QMap<QString, QMetaObject::Connection> _searchJobConnections;
    bool _waitingForSearchTermEditEnd = false;
    // Covers the time before provider jobs exist, when _searchJobConnections alone would report
    // that nothing is running.
    bool _fetchingProviders = false;
    QTimer _unifiedSearchTextEditingFinishedTimer;
    // Turns null by itself when the account state is destroyed, so it has to be tested before use.
    QPointer<AccountState> _accountState;
};

} // namespace TLN
