/*
 * Asks the server for the tags of one path and serves them as list rows. A new path or account
 * clears the rows and starts a fetch, and the reply fills the rows and then the overflow text.
 * Each fetch gets a number, which decides whether its reply still counts.
 */
#include "filetagmodel.h"

#include "account.h"
#include "networkjobs.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFileTagModel, "corvath.gui.filetagmodel", QtInfoMsg)

namespace TLN {

FileTagModel::FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent)
    : QAbstractListModel(parent)
    , _serverRelativePath(serverRelativePath)
    , _account(account)
{
    fetchFileTags();
}

int FileTagModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    const int total = int(_tags.size());
    // A limit of zero or less shows all rows. With 5 tags, a limit of 0 gives 5 rows, 3 gives 3
    // and 8 gives 5.
    return _maxTags <= 0 ? total : qMin(total, _maxTags);
}

QVariant FileTagModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)
        || role != Qt::DisplayRole)
        return {};
    return _tags.value(index.row());
}

void FileTagModel::clearTags()
{
    beginResetModel();
    _tags.clear();
    endResetModel();
    Q_EMIT totalTagsChanged();
}

void FileTagModel::setServerRelativePath(const QString &serverRelativePath)
{
    if (serverRelativePath == _serverRelativePath)
        return;
    _serverRelativePath = serverRelativePath;
    Q_EMIT serverRelativePathChanged();
    clearTags();
    fetchFileTags();
}

void FileTagModel::setAccount(const AccountPtr &account)
{
    if (account == _account)
        return;
    _account = account;
    Q_EMIT accountChanged();
    clearTags();
    fetchFileTags();
}

void FileTagModel::setMaxTags(int maxTags)
{
    if (maxTags == _maxTags)
        return;
    // A limit below the number of tags resets the rows; so does a raised limit that shows more
    // of them, as the views would not learn of the new rows otherwise.
    const int before = rowCount();
    const int total = int(_tags.size());
    const int after = maxTags <= 0 ? total : qMin(total, maxTags);
    if (maxTags < total || before != after) {
        beginResetModel();
        _maxTags = maxTags;
        endResetModel();
    } else {
        _maxTags = maxTags;
    }
    Q_EMIT maxTagsChanged();
    updateOverflowTagsString();
}

void FileTagModel::resetForNewFile()
{
    clearTags();
    fetchFileTags();
}

void FileTagModel::fetchFileTags()
{
    // Counted up even when no request follows, so that a late reply for the former path or account
    // cannot fill the rows of an item that has none.
    ++_latestRequest;
    if (!_account || _serverRelativePath.isEmpty()) {
        qCDebug(lcFileTagModel) << "Cannot fetch filetags as account is null, or server relative path is empty";
        return;
    }
    qCDebug(lcFileTagModel) << "Starting fetch of filetags for file at:" << _serverRelativePath;
    auto job = new PropfindJob(_account, _serverRelativePath, this);
    job->setProperties({ QByteArray(DavNamespace::Cv) + ":tags", QByteArray(DavNamespace::Cv) + ":system-tags" });
    // Copied for the lambdas: the member moves on with the next fetch, and the difference marks
    // this reply as outdated.
    const quint64 request = _latestRequest;
    connect(job, &PropfindJob::result, this, [this, request](const QVariantMap &result) {
        if (request == _latestRequest)
            processFileTagRequestFinished(result);
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, request] {
        if (request == _latestRequest)
            processFileTagRequestFinishedWithError();
    });
    job->start();
}

void FileTagModel::processFileTagRequestFinished(const QVariantMap &result)
{
    // An empty reply leaves the rows and the overflow text as they are, and no signal is emitted.
    if (result.isEmpty()) {
        qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, but received empty results..."
                                << _serverRelativePath;
        return;
    }
    qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, processing results..."
                            << _serverRelativePath;
    beginResetModel();
    _tags = result.value(QStringLiteral("tags")).toStringList();
    // System tags come as maps with the name under "tag". They are appended after the user's tags,
    // so they are the first to drop out of the visible rows.
    for (const QVariant &systemTag : result.value(QStringLiteral("system-tags")).toList())
        _tags.append(systemTag.toMap().value(QStringLiteral("tag")).toString());
    endResetModel();
    Q_EMIT totalTagsChanged();
    updateOverflowTagsString();
}

void FileTagModel::processFileTagRequestFinishedWithError()
{
    qCWarning(lcFileTagModel) << "File tag fetch request job ended with error.";
}

void FileTagModel::updateOverflowTagsString()
{
    // With the tags a, b, c, d and a limit of 2, the rows show a and b and the text is "c, d".
    if (_tags.size() > _maxTags)
        _overflowTagsString = _tags.mid(qMax(_maxTags, 0)).join(QStringLiteral(", "));
    else
        _overflowTagsString.clear();
    qDebug() << _overflowTagsString;
    Q_EMIT overflowTagsStringChanged();
}

} // namespace TLN
