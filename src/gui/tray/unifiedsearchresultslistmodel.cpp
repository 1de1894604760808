/*
 * Runs a search across the server's search providers and keeps the answers as one flat list for
 * the tray. A changed term clears the old state and starts a delay timer; when it fires, the
 * providers are fetched if none are known yet, and then one job per provider is started. Each
 * answer is parsed into rows and inserted at its provider's place, whatever order the answers
 * arrive in. A load-more click repeats the request for one provider with its cursor. The map of
 * job connections ties this together: dropping a connection is how an outdated answer is ignored.
 */
#include "unifiedsearchresultslistmodel.h"

#include "accountstate.h"
#include "filesystem.h"
#include "folderman.h"
#include "guiutility.h"
#include "networkjobs.h"
#include "traypath.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QUrlQuery>

namespace TLN {

Q_LOGGING_CATEGORY(lcUnifiedSearch, "corvath.gui.unifiedsearch", QtInfoMsg)

namespace {
// The dark scheme takes the white icons and the light scheme the black ones.
QString themePrefix(bool dark)
{
    return dark ? QStringLiteral(":/client/theme/white/") : QStringLiteral(":/client/theme/black/");
}

/// The theme's copy of an icon for the colour scheme, else its one plain copy: most icons come
/// only plain, and a path to a missing file would show no icon at all.
QString themeFile(const QString &file, bool dark)
{
    const QString coloured = themePrefix(dark) + file;
    if (QFileInfo::exists(coloured))
        return coloured;
    const QString plain = QStringLiteral(":/client/theme/") + file;
    return QFileInfo::exists(plain) ? plain : QStringLiteral(":/client/theme/change.svg");
}

// Picks an icon by the first keyword found in the name, so the order of the tests matters: a name
// with both "message" and "folder" gets the talk icon. Without a hit the generic change icon is
// used.
QString keywordIcon(const QString &name, bool dark)
{
    const auto has = [&name](const char *word) { return name.contains(QLatin1String(word), Qt::CaseInsensitive); };
    QString file = QStringLiteral("change.svg");
    if (has("message") || has("talk"))
        file = QStringLiteral("wizard-talk.svg");
    else if (has("folder"))
        file = QStringLiteral("folder.svg");
    else if (has("deck"))
        file = QStringLiteral("deck.svg");
    else if (has("contacts"))
        file = QStringLiteral("wizard-groupware.svg");
    else if (has("calendar"))
        file = QStringLiteral("calendar.svg");
    else if (has("mail"))
        file = QStringLiteral("email.svg");
    return themeFile(file, dark);
}

// Resolves an icon name from the server. A name with a URL scheme is returned as it is, and one
// that does not begin with "icon-" gets the generic icon. Otherwise the second part names the
// file: "icon-calendar-dark" looks for "calendar.svg", first in the scheme's folder, then among
// the plain icons, and at last falls back to a keyword match.
QString themeIcon(const QString &name, bool dark)
{
    const QUrl url(name);
    if (url.isValid() && !url.scheme().isEmpty())
        return name;
    if (!name.startsWith(QLatin1String("icon-")))
        return themeFile(QStringLiteral("change.svg"), dark);
    const QStringList parts = name.split(QLatin1Char('-'));
    if (parts.size() >= 2) {
        const QString themed = themePrefix(dark) + parts.at(1) + QStringLiteral(".svg");
        if (QFileInfo::exists(themed))
            return themed;
        const QString plain = QStringLiteral(":/client/theme/") + parts.at(1) + QStringLiteral(".svg");
        if (QFileInfo::exists(plain))
            return plain;
    }
    return keywordIcon(name, dark);
}

// Makes a server path absolute; text that begins with neither "/" nor "\" is returned unchanged.
// The path replaces the one in the server URL instead of being added to it. The query is cut off
// first and put back as text, because setPath would encode the "?" as part of the path:
// "/preview?id=3" sets the path "/preview" and then appends "?id=3".
QString serverPathRule(const QString &text, const QUrl &serverUrl, Qt::SplitBehavior behavior)
{
    if (!text.startsWith(QLatin1Char('/')) && !text.startsWith(QLatin1Char('\\')))
        return text;
    const QStringList parts = text.split(QLatin1Char('?'), behavior);
    QUrl url = serverUrl;
    url.setPath(parts.value(0), QUrl::DecodedMode);
    QString result = url.toString();
    if (parts.size() > 1)
        result += QLatin1Char('?') + parts.at(1);
    return result;
}
} // namespace

UnifiedSearchResultsListModel::UnifiedSearchResultsListModel(AccountState *accountState, QObject *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{ }

QHash<int, QByteArray> UnifiedSearchResultsListModel::roleNames() const
{
    // Starting from the base names keeps standard roles such as "display". QML delegates find the
    // data by these strings, so renaming one breaks its bindings without a compile error.
    QHash<int, QByteArray> roles = QAbstractListModel::roleNames();
    roles[ProviderNameRole] = "providerName";
    roles[ProviderIdRole] = "providerId";
    roles[DarkImagePlaceholderRole] = "darkImagePlaceholder";
    roles[LightImagePlaceholderRole] = "lightImagePlaceholder";
    roles[DarkIconsRole] = "darkIcons";
    roles[LightIconsRole] = "lightIcons";
    roles[DarkIconsIsThumbnailRole] = "darkIconsIsThumbnail";
    roles[LightIconsIsThumbnailRole] = "lightIconsIsThumbnail";
    roles[TitleRole] = "resultTitle";
    roles[SublineRole] = "subline";
    roles[ResourceUrlRole] = "resourceUrlRole";
    roles[RoundedRole] = "isRounded";
    roles[TypeRole] = "type";
    roles[TypeAsStringRole] = "typeAsString";
    return roles;
}

int UnifiedSearchResultsListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has no children, so a valid parent must report zero rows.
    return parent.isValid() ? 0 : int(_results.size());
}

// The icon shown for a row is chosen by keywords in the provider id. The first hit wins, so
// "talk-message" gets the talk icon and "files" the edit icon.
QString UnifiedSearchResultsListModel::placeholder(const QString &providerId, bool dark)
{
    const auto has
        = [&providerId](const char *word) { return providerId.contains(QLatin1String(word), Qt::CaseInsensitive); };
    QString file = QStringLiteral("change.svg");
    if (has("message") || has("talk"))
        file = QStringLiteral("wizard-talk.svg");
    else if (has("file"))
        file = QStringLiteral("edit.svg");
    else if (has("deck"))
        file = QStringLiteral("deck.svg");
    else if (has("calendar"))
        file = QStringLiteral("calendar.svg");
    else if (has("mail"))
        file = QStringLiteral("email.svg");
    else if (has("comment"))
        file = QStringLiteral("comment.svg");
    return themePrefix(dark) + file;
}

QVariant UnifiedSearchResultsListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _results.size())
        return {};
    const UnifiedSearchResult &r = _results.at(index.row());
    switch (role) {
    case ProviderNameRole:
        return r._providerName;
    case ProviderIdRole:
        return r._providerId;
    case DarkImagePlaceholderRole:
        return placeholder(r._providerId, true);
    case LightImagePlaceholderRole:
        return placeholder(r._providerId, false);
    case DarkIconsRole:
        return r._darkIcons;
    case LightIconsRole:
        return r._lightIcons;
    case DarkIconsIsThumbnailRole:
        return r._darkIconsIsThumbnail;
    case LightIconsIsThumbnailRole:
        return r._lightIconsIsThumbnail;
    case TitleRole:
        return r._title;
    case SublineRole:
        return r._subline;
    case ResourceUrlRole:
        return r._resourceUrl;
    case RoundedRole:
        return r._isRounded;
    case TypeRole:
        return int(r._type);
    case TypeAsStringRole:
        return UnifiedSearchResult::typeAsString(r._type);
    default:
        return {};
    }
}

// Messages collect one per line, because several providers can fail in the same search. A new
// search term empties the text.
void UnifiedSearchResultsListModel::appendError(const QString &error)
{
    _errorString += error + QLatin1Char('\n');
    Q_EMIT errorStringChanged();
}

void UnifiedSearchResultsListModel::setFetchingProviders(bool fetching)
{
    // The state is compared before and after, since jobs may be running too: the signal goes out
    // only if the overall answer changes.
    const bool before = isSearchInProgress();
    _fetchingProviders = fetching;
    if (before != isSearchInProgress())
        Q_EMIT isSearchInProgressChanged();
}

// Makes running searches irrelevant without aborting them: their answers no longer reach this
// model, so rows for an old term cannot appear under a new one. The provider fetch is not in this
// map and goes on, as its result does not depend on the term.
void UnifiedSearchResultsListModel::disconnectAndClearSearchJobs()
{
    const bool before = isSearchInProgress();
    for (const auto &connection : std::as_const(_searchJobConnections)) {
        if (connection)
            disconnect(connection);
    }
    _searchJobConnections.clear();
    if (before != isSearchInProgress())
        Q_EMIT isSearchInProgressChanged();
}

void UnifiedSearchResultsListModel::clearCurrentFetchMoreInProgressProviderId()
{
    if (!_currentFetchMoreInProgressProviderId.isEmpty()) {
        _currentFetchMoreInProgressProviderId.clear();
        Q_EMIT currentFetchMoreInProgressProviderIdChanged();
    }
}

// Resets what belongs to the old term and starts the delay again, so that typing "abc" quickly
// leads to one search and not three. Jobs are disconnected before the rows are cleared, so no old
// answer can refill the list. An empty term stops here, with no timer and no rows.
void UnifiedSearchResultsListModel::setSearchTerm(const QString &term)
{
    if (term == _searchTerm)
        return;
    _searchTerm = term;
    Q_EMIT searchTermChanged();
    if (!_errorString.isEmpty()) {
        _errorString.clear();
        Q_EMIT errorStringChanged();
    }
    disconnectAndClearSearchJobs();
    clearCurrentFetchMoreInProgressProviderId();
    // The timeout is connected anew for each term. Without this disconnect, the connections would
    // add up and one timeout would run the slot several times.
    disconnect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
        &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
    if (_unifiedSearchTextEditingFinishedTimer.isActive()) {
        _unifiedSearchTextEditingFinishedTimer.stop();
        _waitingForSearchTermEditEnd = false;
        Q_EMIT waitingForSearchTermEditEndChanged();
    }
    if (!_searchTerm.isEmpty()) {
        _unifiedSearchTextEditingFinishedTimer.setInterval(SearchTermEditingFinishedSearchStartDelayMsecs);
        connect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
            &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
        _unifiedSearchTextEditingFinishedTimer.start();
        _waitingForSearchTermEditEnd = true;
        Q_EMIT waitingForSearchTermEditEndChanged();
    }
    // Views must be told of the removal, and an already empty list is left alone to spare them a
    // needless reset.
    if (!_results.isEmpty()) {
        beginResetModel();
        _results.clear();
        endResetModel();
    }
}

void UnifiedSearchResultsListModel::slotSearchTermEditingFinished()
{
    _waitingForSearchTermEditEnd = false;
    Q_EMIT waitingForSearchTermEditEndChanged();
    disconnect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this,
        &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
    // Stopping the timer here makes it fire once per term, even if it is set to repeat.
    _unifiedSearchTextEditingFinishedTimer.stop();
    if (!_accountState || !_accountState->account()) {
        qCCritical(lcUnifiedSearch) << "Account state is invalid. Could not start search!";
        return;
    }
    // The provider list is fetched once and reused by later searches; after a failed fetch it is
    // still empty, so the next term tries again. If a fetch is already running, nothing more is
    // needed: its answer starts the search with the term that is current by then.
    if (_providers.isEmpty()) {
        if (_fetchingProviders)
            return;
        auto *job = new JsonApiJob(_accountState->account(), QStringLiteral("ocs/v2.php/search/providers"));
        connect(job, &JsonApiJob::jsonReceived, this, &UnifiedSearchResultsListModel::slotFetchProvidersFinished);
        // The search counts as running while the providers are asked for, so that "nothing
        // found" does not show before anything was searched.
        setFetchingProviders(true);
        job->start();
    } else {
        startSearch();
    }
}

void UnifiedSearchResultsListModel::slotFetchProvidersFinished(const QJsonDocument &json, int statusCode)
{
    // sender() is valid only while a signal is being delivered to this slot, so calling the method
    // directly ends in the error branch.
    const auto *job = qobject_cast<JsonApiJob *>(sender());
    // Cleared before the checks below, so that a failed fetch neither looks like a running search
    // nor blocks the next attempt.
    setFetchingProviders(false);
    if (!job) {
        qCCritical(lcUnifiedSearch) << "Failed to fetch providers.";
        appendError(tr("Failed to fetch providers."));
        return;
    }
    if (statusCode != 200) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Failed to fetch search providers for '%2'. Error: %3")
                                           .arg(statusCode)
                                           .arg(_searchTerm, job->errorString());
        appendError(tr("Failed to fetch search providers for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
        return;
    }
    const QJsonArray providers
        = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    for (const QJsonValue &value : providers) {
        const QJsonObject object = value.toObject();
        const QString id = object.value(QStringLiteral("id")).toString();
        const QString name = object.value(QStringLiteral("name")).toString();
        // Entries without a name are left out, and so is this one id; neither is ever searched.
        if (name.isEmpty() || id == QLatin1String("talk-message-current"))
            continue;
        UnifiedSearchProvider provider;
        provider._id = id;
        provider._name = name;
        provider._order = object.value(QStringLiteral("order")).toInt();
        _providers.insert(id, provider);
    }
    // The user may have emptied the field while the providers were being fetched; then the list is
    // just kept for later.
    if (!_providers.isEmpty() && !_searchTerm.isEmpty())
        startSearch();
}

// Begins a fresh search for the current term in every known provider. Earlier jobs are dropped
// first, because this can run while a previous search is still waiting for answers.
void UnifiedSearchResultsListModel::startSearch()
{
    disconnectAndClearSearchJobs();
    if (!_accountState || !_accountState->account())
        return;
    if (!_results.isEmpty()) {
        beginResetModel();
        _results.clear();
        endResetModel();
    }
    // The jobs run side by side and may finish in any order; appendResults sorts their rows into
    // place.
    for (const UnifiedSearchProvider &provider : std::as_const(_providers))
        startSearchForProvider(provider._id);
}

// Requests one page from one provider. A cursor above zero asks for a further page and marks the
// job, so that the answer is added to the provider's existing rows. The job carries the provider
// id as a property, because the slot that handles the answers is shared by all of these jobs.
void UnifiedSearchResultsListModel::startSearchForProvider(const QString &providerId, qint32 cursor)
{
    if (!_accountState || !_accountState->account())
        return;
    // The id is server data that names one path segment.
    if (!TrayPath::isOneSegment(providerId)) {
        qCWarning(lcUnifiedSearch) << "Not searching a provider whose id is no path segment:" << providerId;
        return;
    }
    auto *job = new JsonApiJob(
        _accountState->account(), QStringLiteral("ocs/v2.php/search/providers/%1/search").arg(providerId));
    QUrlQuery params;
    // Encoded by hand because QUrlQuery leaves characters such as "+" as they are, and servers
    // commonly read that as a space: "a+b" is added as "a%2Bb".
    params.addQueryItem(QStringLiteral("term"), QString::fromUtf8(QUrl::toPercentEncoding(_searchTerm)));
    if (cursor > 0) {
        params.addQueryItem(QStringLiteral("cursor"), QString::number(cursor));
        job->setProperty("appendResults", true);
    }
    job->setProperty("providerId", providerId);
    job->addQueryParams(params);
    const bool before = isSearchInProgress();
    // The connection is stored before the job starts, so the answer finds its entry to remove. The
    // map holds one connection per provider id.
    _searchJobConnections.insert(providerId,
        connect(job, &JsonApiJob::jsonReceived, this, &UnifiedSearchResultsListModel::slotSearchForProviderFinished));
    if (before != isSearchInProgress())
        Q_EMIT isSearchInProgressChanged();
    job->start();
}

void UnifiedSearchResultsListModel::slotSearchForProviderFinished(const QJsonDocument &json, int statusCode)
{
    const auto *job = qobject_cast<JsonApiJob *>(sender());
    if (!job) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("Search has failed for '%2'.").arg(_searchTerm);
        appendError(tr("Search has failed for '%2'.").arg(_searchTerm));
        return;
    }
    const QString providerId = job->property("providerId").toString();
    if (providerId.isEmpty())
        return;
    // Removing this provider's entry is what ends the search: the signal is sent when no other
    // provider is still outstanding.
    if (!_searchJobConnections.isEmpty()) {
        _searchJobConnections.remove(providerId);
        if (!isSearchInProgress())
            Q_EMIT isSearchInProgressChanged();
    }
    // Cleared before the status is checked, so that a failed load-more does not block further
    // clicks.
    if (providerId == _currentFetchMoreInProgressProviderId)
        clearCurrentFetchMoreInProgressProviderId();
    if (statusCode != 200) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Search has failed for '%2'. Error: %3")
                                           .arg(statusCode)
                                           .arg(_searchTerm, job->errorString());
        appendError(tr("Search has failed for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
        return;
    }
    const QJsonObject data
        = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    if (!data.isEmpty())
        parseResultsForProvider(data, providerId, job->property("appendResults").toBool());
}

// Builds the icon paths for one colour scheme, and a flag that tells whether the first path is a
// thumbnail. With the thumbnail "/preview?id=3" and the icon "icon-folder" the result is the
// absolute thumbnail URL, ";" and the theme's folder icon, with the flag true. With the icon
// alone, its path is returned with the flag false. The image provider tries the parts in this
// order.
QPair<QString, bool> UnifiedSearchResultsListModel::iconsFromThumbnailAndFallbackIcon(
    const QString &thumbnailUrl, const QString &fallbackIcon, const QUrl &serverUrl, bool dark)
{
    if (thumbnailUrl.isEmpty() && fallbackIcon.isEmpty())
        return { QString(), false };
    // Without a server URL the paths cannot be made absolute, so they are joined as they came.
    if (serverUrl.isEmpty())
        return { thumbnailUrl + QLatin1Char(';') + fallbackIcon, false };
    const QString thumb = serverPathRule(thumbnailUrl, serverUrl, Qt::SkipEmptyParts);
    QString icon = serverPathRule(fallbackIcon, serverUrl, Qt::KeepEmptyParts);
    // The test looks at the original text, because a server path has become a full URL by now.
    // Such an icon is kept; other names go through the theme lookup.
    if (!icon.isEmpty() && !fallbackIcon.startsWith(QLatin1Char('/')) && !fallbackIcon.startsWith(QLatin1Char('\\'))) {
        const QString themed = themeIcon(fallbackIcon, dark);
        if (!themed.isEmpty())
            icon = themed;
    }
    if (thumb.isEmpty() && !icon.isEmpty())
        return { icon, false };
    if (!thumb.isEmpty() && icon.isEmpty())
        return { thumb, true };
    return { thumb + QLatin1Char(';') + icon, true };
}

// Updates the provider's paging state from one answer and turns its entries into rows. The paging
// state must be settled before the rows are added, since both append methods use it to decide
// about the load-more row.
void UnifiedSearchResultsListModel::parseResultsForProvider(
    const QJsonObject &data, const QString &providerId, bool fetchedMore)
{
    const qint32 cursor = data.value(QStringLiteral("cursor")).toInt();
    const QJsonArray entries = data.value(QStringLiteral("entries")).toArray();
    auto &provider = _providers[providerId];
    // The lookup above creates an empty provider for an unknown id. For a further page that means
    // there is nothing to add to, so the new entry is taken out again.
    if (provider._id.isEmpty() && fetchedMore) {
        _providers.remove(providerId);
        return;
    }
    // An empty page ends the paging. After a load-more the row that offered it has to go as well.
    if (entries.isEmpty()) {
        provider._isPaginated = false;
        if (fetchedMore)
            removeFetchMoreTrigger(provider._id);
        return;
    }
    provider._isPaginated = data.value(QStringLiteral("isPaginated")).toBool();
    provider._cursor = cursor;
    // The cursor of the first answer serves as the page size, and later pages leave it alone. If
    // the first answer had cursor 20, a later page with 12 entries is shorter than a full one, so
    // no further page is offered.
    if (provider._pageSize == -1)
        provider._pageSize = cursor;
    if ((provider._pageSize != -1 && entries.size() < provider._pageSize)
        || entries.size() < MinimumEntriesNumberToShowLoadMore)
        provider._isPaginated = false;

    // If the account has gone in the meantime, the URL is empty and the icon paths stay
    // unresolved.
    const QUrl serverUrl = _accountState && _accountState->account() ? _accountState->account()->url() : QUrl();
    QList<UnifiedSearchResult> results;
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        if (entry.isEmpty())
            continue;
        UnifiedSearchResult result;
        result._providerId = provider._id;
        result._providerName = provider._name;
        result._order = provider._order;
        result._isRounded = entry.value(QStringLiteral("rounded")).toBool();
        result._title = entry.value(QStringLiteral("title")).toString();
        result._subline = entry.value(QStringLiteral("subline")).toString();
        const QUrl resource(entry.value(QStringLiteral("resourceUrl")).toString());
        if (resource.isRelative()) {
            QUrl absolute = serverUrl;
            absolute.setPath(resource.toString(), QUrl::DecodedMode);
            result._resourceUrl = absolute;
        } else {
            result._resourceUrl = resource;
        }
        const QString thumbnail = entry.value(QStringLiteral("thumbnailUrl")).toString();
        const QString icon = entry.value(QStringLiteral("icon")).toString();
        // Both schemes are worked out now, so a view can switch between dark and light without a
        // new search.
        std::tie(result._darkIcons, result._darkIconsIsThumbnail)
            = iconsFromThumbnailAndFallbackIcon(thumbnail, icon, serverUrl, true);
        std::tie(result._lightIcons, result._lightIconsIsThumbnail)
            = iconsFromThumbnailAndFallbackIcon(thumbnail, icon, serverUrl, false);
        results.append(result);
    }
    if (fetchedMore)
        appendResultsToProvider(results, provider);
    else
        appendResults(results, provider);
}

// Inserts a provider's first page as one block. The list is taken by value because a load-more row
// may be added at its end.
void UnifiedSearchResultsListModel::appendResults(
    QList<UnifiedSearchResult> results, const UnifiedSearchProvider &provider)
{
    // The row carries the provider's id, name and order, so it sorts with its results and a click
    // can name the provider.
    if (provider._cursor > 0 && provider._isPaginated) {
        UnifiedSearchResult more;
        more._providerId = provider._id;
        more._providerName = provider._name;
        more._order = provider._order;
        more._type = UnifiedSearchResult::FetchMoreTrigger;
        results.append(more);
    }
    if (results.isEmpty())
        return;
    if (_results.isEmpty()) {
        beginInsertRows({}, 0, int(results.size()) - 1);
        _results = results;
        endInsertRows();
        return;
    }
    // The block goes before the first row that sorts higher, by order and then by provider name,
    // which keeps each provider's rows together. With rows of order 0, 0 and 10, a provider of
    // order 5 is inserted at index 2; if no row sorts higher, the block goes to the end.
    qsizetype at = _results.size();
    for (qsizetype i = 0; i < _results.size(); ++i) {
        const UnifiedSearchResult &r = _results.at(i);
        if (r._order > provider._order || (r._order == provider._order && r._providerName > provider._name)) {
            at = i;
            break;
        }
    }
    // The last index is inclusive: three rows inserted at 2 are announced as 2 to 4. A wrong range
    // would leave views out of step with the list.
    beginInsertRows({}, int(at), int(at + results.size() - 1));
    for (qsizetype i = 0; i < results.size(); ++i)
        _results.insert(at + i, results.at(i));
    endInsertRows();
}

// Adds a further page behind the provider's existing results and ahead of its load-more row, which
// so stays last.
void UnifiedSearchResultsListModel::appendResultsToProvider(
    const QList<UnifiedSearchResult> &results, const UnifiedSearchProvider &provider)
{
    if (results.isEmpty())
        return;
    // Searching from the end finds the last real result and skips the load-more row. With results
    // at 0 to 4 and the load-more row at 5, five new rows take 5 to 9 and the load-more row moves
    // to 10.
    qsizetype last = -1;
    for (qsizetype i = _results.size() - 1; i >= 0; --i) {
        if (_results.at(i)._providerId == provider._id && _results.at(i)._type == UnifiedSearchResult::Default) {
            last = i;
            break;
        }
    }
    // Without an earlier result there is no place to continue from, so the page is dropped.
    if (last < 0)
        return;
    const qsizetype at = last + 1;
    beginInsertRows({}, int(at), int(at + results.size() - 1));
    for (qsizetype i = 0; i < results.size(); ++i)
        _results.insert(at + i, results.at(i));
    endInsertRows();
    // Done after the insertion has ended, because a removal must not be nested in it.
    if (!provider._isPaginated)
        removeFetchMoreTrigger(provider._id);
}

// Removes at most one row and leaves the list alone if the provider has none.
void UnifiedSearchResultsListModel::removeFetchMoreTrigger(const QString &providerId)
{
    for (qsizetype i = _results.size() - 1; i >= 0; --i) {
        if (_results.at(i)._providerId == providerId && _results.at(i)._type == UnifiedSearchResult::FetchMoreTrigger) {
            // A load-more row that stands first in the list stays.
            if (i == 0)
                return;
            beginRemoveRows({}, int(i), int(i));
            _results.removeAt(i);
            endRemoveRows();
            return;
        }
    }
}

void UnifiedSearchResultsListModel::fetchMoreTriggerClicked(const QString &providerId)
{
    // One request at a time: a click during a search or another load-more is ignored, so a page is
    // not requested twice.
    if (isSearchInProgress() || !_currentFetchMoreInProgressProviderId.isEmpty())
        return;
    // value() returns an empty provider for an unknown id without adding it to the map, as
    // operator[] would.
    const UnifiedSearchProvider provider = _providers.value(providerId);
    if (!provider._id.isEmpty() && provider._id == providerId && provider._isPaginated) {
        // Set before the request starts, so that the view can show progress and the answer can be
        // matched to it.
        _currentFetchMoreInProgressProviderId = providerId;
        Q_EMIT currentFetchMoreInProgressProviderIdChanged();
        startSearchForProvider(providerId, provider._cursor);
    }
}

// Opens a file result's folder on this computer if it is synced, otherwise the link in the
// browser. The folder comes from the link's query: "dir=/Docs" and "scrollto=a.txt" give
// "/Docs/a.txt", of which "/Docs" is looked up locally.
void UnifiedSearchResultsListModel::resultClicked(const QString &providerId, const QUrl &resourceUrl) const
{
    const QUrlQuery query(resourceUrl);
    const QString dir = query.queryItemValue(QStringLiteral("dir"), QUrl::FullyDecoded);
    const QString scrollTo = query.queryItemValue(QStringLiteral("scrollto"), QUrl::FullyDecoded);
    if (providerId.contains(QLatin1String("file"), Qt::CaseInsensitive) && !dir.isEmpty() && !scrollTo.isEmpty()) {
        if (!_accountState || !_accountState->account())
            return;
        const QString relativePath = dir + QLatin1Char('/') + scrollTo;
        const QString directory = QFileInfo(relativePath).path();
        // Only a synced directory opens locally; a file, or a path that climbs, opens in the browser.
        QStringList localFiles;
        // The query is server data, so the path is checked before it is used for the local lookup.
        if (TrayPath::isClean(relativePath) && FolderMan::instance())
            localFiles = FolderMan::instance()->findFileInLocalFolders(directory, _accountState->account());
        // Only the first match is considered; if it is no directory, control falls through to the
        // browser.
        if (!localFiles.isEmpty() && FileSystem::isDir(localFiles.constFirst())) {
            qCInfo(lcUnifiedSearch) << "Opening file:" << localFiles.constFirst();
            QDesktopServices::openUrl(QUrl::fromLocalFile(localFiles.constFirst()));
            return;
        }
    }
    Utility::openBrowser(resourceUrl);
}

} // namespace TLN
