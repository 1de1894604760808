#pragma once

#include "accountfwd.h"
#include "tolvanesynclib.h"

#include <QJsonDocument>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <vector>

namespace TLN {

/// One action the server offers on a user's profile (write an e-mail, open the profile ...).
struct TLN_SYNC_EXPORT HovercardAction
{
    HovercardAction();
    HovercardAction(QString title, QUrl iconUrl, QUrl link);

    QString _title;
    QUrl _iconUrl;
    QPixmap _icon;
    QUrl _link;
};

struct TLN_SYNC_EXPORT Hovercard
{
    std::vector<HovercardAction> _actions;
};

/// Fetches the hovercard of a user and then its icons, one by one.
class TLN_SYNC_EXPORT OcsProfileConnector : public QObject
{
    Q_OBJECT
public:
    explicit OcsProfileConnector(AccountPtr account, QObject *parent = nullptr);

    void fetchHovercard(const QString &userId);
    const Hovercard &hovercard() const { return _currentHovercard; }

Q_SIGNALS:
    void error();
    void hovercardFetched();
    void iconLoaded(std::size_t hovercardActionIndex);

private:
    void onHovercardFetched(const QJsonDocument &json, int statusCode);

    void fetchIcons();
    void startFetchIconJob(std::size_t hovercardActionIndex);
    void loadHovercardActionIcon(std::size_t hovercardActionIndex, const QByteArray &iconData);
    void setHovercardActionIcon(std::size_t index, const QPixmap &pixmap);

    AccountPtr _account;
    Hovercard _currentHovercard;
};

} // namespace TLN

Q_DECLARE_METATYPE(TLN::HovercardAction)
Q_DECLARE_METATYPE(TLN::Hovercard)
