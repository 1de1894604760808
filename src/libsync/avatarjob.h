#pragma once

#include "abstractnetworkjob.h"
#include "tolvanesynclib.h"

#include <QImage>

namespace TLN {

/// Downloads a user's avatar.
class TLN_SYNC_EXPORT AvatarJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    explicit AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent = nullptr);
    void start() override;

    /// The image cut to the circle inscribed in its top-left square.
    static QImage makeCircularAvatar(const QImage &baseAvatar);

Q_SIGNALS:
    void avatarPixmap(const QImage &);

private Q_SLOTS:
    bool finished() override;

private:
    QUrl _avatarUrl;
};

} // namespace TLN
