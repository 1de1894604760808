#pragma once

#include "accountfwd.h"

#include <QJsonDocument>
#include <QObject>

namespace TLN {

/// Asks the server whether the user still has to accept its terms of service. Every run ends
/// with done(), a failed request too.
class TermsOfServiceChecker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool needToSign READ needToSign NOTIFY needToSignChanged)
public:
    explicit TermsOfServiceChecker(QObject *parent = nullptr);
    explicit TermsOfServiceChecker(AccountPtr account, QObject *parent = nullptr);

    bool needToSign() const { return _needToSign; }

public Q_SLOTS:
    void start();

Q_SIGNALS:
    void needToSignChanged();
    void done();
    /// The check got no usable answer (network error, reply without "ocs"); done() follows.
    void failed();

private Q_SLOTS:
    void slotServerTermsOfServiceRecieved(const QJsonDocument &reply);

private:
    void checkServerTermsOfService();

    AccountPtr _account;
    bool _needToSign = false;
};

} // namespace TLN
