#pragma once

#include "accountfwd.h"

#include <QAbstractListModel>
#include <QStringList>
#include <QVariantMap>

namespace TLN {

/// The user and system tags the server keeps for one item, the first maxTags of them as rows and
/// the rest joined into one overflow text.
class FileTagModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(QString serverRelativePath READ serverRelativePath WRITE setServerRelativePath NOTIFY
            serverRelativePathChanged)
    Q_PROPERTY(TLN::AccountPtr account READ account WRITE setAccount NOTIFY accountChanged)
    Q_PROPERTY(int maxTags READ maxTags WRITE setMaxTags NOTIFY maxTagsChanged)
    Q_PROPERTY(int totalTags READ totalTags NOTIFY totalTagsChanged)
    Q_PROPERTY(QString overflowTagsString READ overflowTagsString NOTIFY overflowTagsStringChanged)

public:
    explicit FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent = nullptr);

    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] int rowCount(const QModelIndex &parent = QModelIndex()) const override;

    [[nodiscard]] QString serverRelativePath() const { return _serverRelativePath; }
    [[nodiscard]] AccountPtr account() const { return _account; }
    [[nodiscard]] int maxTags() const { return _maxTags; }
    [[nodiscard]] int totalTags() const { return int(_tags.size()); }
    [[nodiscard]] QString overflowTagsString() const { return _overflowTagsString; }

Q_SIGNALS:
    void serverRelativePathChanged();
    void accountChanged();
    void maxTagsChanged();
    void totalTagsChanged();
    void overflowTagsStringChanged();

public Q_SLOTS:
    void setServerRelativePath(const QString &serverRelativePath);
    void setAccount(const TLN::AccountPtr &account);
    void setMaxTags(int maxTags);
    void resetForNewFile();

private Q_SLOTS:
    void fetchFileTags();
    void processFileTagRequestFinished(const QVariantMap &result);
    void processFileTagRequestFinishedWithError();

private:
    void updateOverflowTagsString();
    void clearTags();

    QString _serverRelativePath;
    AccountPtr _account;
    QStringList _tags;
    int _maxTags = 0;
    QString _overflowTagsString;
    /// Numbers the requests, so that only the reply to the latest one sets the tags.
    quint64 _latestRequest = 0;
};

} // namespace TLN
