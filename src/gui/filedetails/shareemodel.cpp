#include "shareemodel.h"

#include "account.h"
#include "ocsshareejob.h"
#include "theme.h"

#include <QJsonArray>
#include <QJsonObject>

Q_LOGGING_CATEGORY(lcShareeModel, "corvath.gui.sharing.shareemodel", QtInfoMsg)

namespace TLN {

ShareeModel::ShareeModel(QObject *parent)
    : QAbstractListModel(parent)
{
    _searchTimer.setSingleShot(true);
    _searchTimer.setInterval(SearchDelayMs);
    connect(&_searchTimer, &QTimer::timeout, this, &ShareeModel::fetch);
    _searchGloballyPlaceholder = ShareePtr::create(
        QString(), tr("Search globally"), Sharee::LookupServerSearch, QStringLiteral("magnifying-glass.svg"));
    _searchGloballyPlaceholder->setAutoColourIcon(true);
    connect(Theme::instance(), &Theme::darkModeChanged, this, &ShareeModel::slotDarkModeChanged);
}

int ShareeModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !_accountState)
        return 0;
    return int(_sharees.size());
}

QHash<int, QByteArray> ShareeModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles.insert({
        { ShareeRole, "sharee" },
        { AutoCompleterStringMatchRole, "autoCompleterStringMatch" },
        { TypeRole, "type" },
        { IconRole, "icon" },
    });
    return roles;
}

QVariant ShareeModel::data(const QModelIndex &index, int role) const
{
    if (index.parent().isValid() || index.row() < 0 || index.row() >= _sharees.size())
        return {};
    const ShareePtr sharee = _sharees.at(index.row());
    if (!sharee)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return sharee->format();
    case ShareeRole:
        return QVariant::fromValue(sharee);
    case AutoCompleterStringMatchRole:
        return QString(sharee->displayName() + QStringLiteral(" (") + sharee->shareWith() + QLatin1Char(')'));
    case TypeRole:
        return int(sharee->type());
    case IconRole:
        return sharee->iconUrlColoured();
    default:
        qCWarning(lcShareeModel) << "Got unknown role" << role << "returning null value.";
        return {};
    }
}

void ShareeModel::setAccountState(AccountState *accountState)
{
    if (accountState == _accountState)
        return;
    _accountState = accountState;
    Q_EMIT accountStateChanged();
}

void ShareeModel::setShareItemIsFolder(bool shareItemIsFolder)
{
    if (shareItemIsFolder == _shareItemIsFolder)
        return;
    _shareItemIsFolder = shareItemIsFolder;
    Q_EMIT shareItemIsFolderChanged();
}

void ShareeModel::setLookupMode(LookupMode lookupMode)
{
    if (lookupMode == _lookupMode)
        return;
    _lookupMode = lookupMode;
    Q_EMIT lookupModeChanged();
}

void ShareeModel::clearRows()
{
    beginResetModel();
    _sharees.clear();
    endResetModel();
    Q_EMIT shareesReady();
}

void ShareeModel::setFetchOngoing(bool ongoing)
{
    _fetchOngoing = ongoing;
    Q_EMIT fetchOngoingChanged();
}

void ShareeModel::setSearchString(const QString &searchString)
{
    if (searchString == _searchString)
        return;
    clearRows();
    _searchString = searchString;
    Q_EMIT searchStringChanged();
    _searchTimer.start();
}

void ShareeModel::searchGlobally()
{
    setLookupMode(LookupMode::GlobalSearch);
    clearRows();
    fetch();
}

void ShareeModel::fetch()
{
    if (!_accountState || !_accountState->account() || _searchString.isEmpty()) {
        qCInfo(lcShareeModel) << "Not fetching sharees for searchString: " << _searchString;
        return;
    }
    setFetchOngoing(true);
    const quint64 request = ++_latestRequest;
    const bool global = _lookupMode == LookupMode::GlobalSearch;
    auto job = new OcsShareeJob(_accountState->account());
    connect(job, &OcsShareeJob::shareeJobFinished, this, [this, request](const QJsonDocument &reply) {
        if (request == _latestRequest)
            shareesFetched(reply);
    });
    connect(job, &OcsJob::ocsError, this, [this, request](int statusCode, const QString &message) {
        if (request != _latestRequest)
            return;
        setFetchOngoing(false);
        Q_EMIT displayErrorMessage(statusCode, message);
    });
    job->getSharees(_searchString, _shareItemIsFolder ? QStringLiteral("folder") : QStringLiteral("file"), 1, 50, global);
}

namespace {
ShareePtr parseSharee(const QJsonObject &element)
{
    QString displayName = element.value(QLatin1String("label")).toString();
    const QJsonObject value = element.value(QLatin1String("value")).toObject();
    const QString shareWith = value.value(QLatin1String("shareWith")).toString();
    const auto type = Sharee::Type(value.value(QLatin1String("shareType")).toInt());
    const QString additionalInfo = value.value(QLatin1String("shareWithAdditionalInfo")).toString();
    if (!additionalInfo.isEmpty())
        displayName = ShareeModel::tr("%1 (%2)", "sharee (shareWithAdditionalInfo)").arg(displayName, additionalInfo);
    return ShareePtr::create(shareWith, displayName, type);
}
} // namespace

bool ShareeModel::isBlocked(const ShareePtr &sharee) const
{
    return std::any_of(_shareeBlocklist.cbegin(), _shareeBlocklist.cend(), [&sharee](const ShareePtr &blocked) {
        return blocked && blocked->type() == sharee->type() && blocked->shareWith() == sharee->shareWith();
    });
}

void ShareeModel::shareesFetched(const QJsonDocument &reply)
{
    setFetchOngoing(false);
    const QJsonObject data = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    const QJsonObject exact = data.value(QLatin1String("exact")).toObject();
    static const char *const keys[] = { "users", "groups", "emails", "remotes", "circles", "rooms", "lookup" };
    QList<ShareePtr> found;
    for (const QJsonObject &source : { data, exact }) {
        for (const char *key : keys) {
            for (const QJsonValue &element : source.value(QLatin1String(key)).toArray()) {
                const ShareePtr sharee = parseSharee(element.toObject());
                if (!isBlocked(sharee))
                    found.append(sharee);
            }
        }
    }
    qCInfo(lcShareeModel) << "Reply: " << reply;
    beginResetModel();
    _sharees = found;
    insertSearchGloballyItem(found);
    endResetModel();
    Q_EMIT shareesReady();
    if (_lookupMode != LookupMode::LocalSearch) {
        _lookupMode = LookupMode::LocalSearch;
        Q_EMIT lookupModeChanged();
    }
}

void ShareeModel::insertSearchGloballyItem(const QList<ShareePtr> &newShareesFetched)
{
    const auto it = std::find_if(_sharees.begin(), _sharees.end(), [](const ShareePtr &s) {
        return s->type() == Sharee::LookupServerSearch || s->type() == Sharee::LookupServerSearchResults;
    });
    if (it != _sharees.end())
        _sharees.erase(it);
    if (_lookupMode == LookupMode::GlobalSearch) {
        _searchGloballyPlaceholder->setDisplayName(
            newShareesFetched.isEmpty() ? tr("No results found") : tr("Global search results"));
        _searchGloballyPlaceholder->setType(Sharee::LookupServerSearchResults);
    } else {
        _searchGloballyPlaceholder->setDisplayName(tr("Search globally"));
        _searchGloballyPlaceholder->setType(Sharee::LookupServerSearch);
    }
    _sharees.append(_searchGloballyPlaceholder);
}

QVariantList ShareeModel::shareeBlocklist() const
{
    QVariantList list;
    for (const auto &sharee : _shareeBlocklist)
        list.append(QVariant::fromValue(sharee));
    return list;
}

void ShareeModel::setShareeBlocklist(const QVariantList &shareeBlocklist)
{
    _shareeBlocklist.clear();
    for (const QVariant &value : shareeBlocklist)
        _shareeBlocklist.append(value.value<ShareePtr>());
    Q_EMIT shareeBlocklistChanged();
    filterSharees();
}

void ShareeModel::filterSharees()
{
    for (int row = 0; row < _sharees.size();) {
        if (_sharees.at(row) && isBlocked(_sharees.at(row))) {
            beginRemoveRows({}, row, row);
            _sharees.removeAt(row);
            endRemoveRows();
        } else {
            ++row;
        }
    }
    Q_EMIT shareesReady();
}

void ShareeModel::slotDarkModeChanged()
{
    for (int row = 0; row < _sharees.size(); ++row) {
        if (_sharees.at(row) && _sharees.at(row)->updateIconUrl())
            Q_EMIT dataChanged(index(row), index(row), { IconRole });
    }
}

} // namespace TLN
