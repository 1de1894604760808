#pragma once

#include "tray/activitylistmodel.h"

namespace TLN {

/// The activities of one synced item, oldest first, in one request to the server's activity
/// filter by the item's file id.
class FileActivityListModel : public ActivityListModel
{
    Q_OBJECT
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)

public:
    explicit FileActivityListModel(QObject *parent = nullptr);

    [[nodiscard]] QString localPath() const { return _localPath; }
    /// The item's numeric file id on the server, or -1 before one is known.
    [[nodiscard]] qint64 fileId() const { return _fileId; }

Q_SIGNALS:
    void localPathChanged();

public Q_SLOTS:
    void setLocalPath(const QString &localPath);
    void load();

protected Q_SLOTS:
    void startFetchJob() override;

private:
    // 64 bits: file ids of large servers pass 2^31.
    qint64 _fileId = -1;
    QString _localPath;
};

} // namespace TLN
