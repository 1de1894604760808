#pragma once

#include "accountfwd.h"

#include <QExplicitlySharedDataPointer>
#include <QObject>
#include <QSharedData>

namespace TLN {

/// The connection state of one account (stand-in until the account code lands).
class AccountState : public QObject, public QSharedData
{
    Q_OBJECT
public:
    enum State {
        Disconnected = 0,
        Connected,
        SignedOut,
        ServiceUnavailable,
        MaintenanceMode,
        NetworkError,
        ConfigurationError,
        AskingCredentials,
        RedirectDetected,
        NeedToSignTermsOfService,
    };
    Q_ENUM(State)

    explicit AccountState(AccountPtr account);
    ~AccountState() override;

    AccountPtr account() const;

public Q_SLOTS:
    void slotCheckConnection();

Q_SIGNALS:
    void stateChanged(TLN::AccountState::State state);
    void termsOfServiceChanged(TLN::AccountPtr account, TLN::AccountState::State state);

private:
    AccountPtr _account;
};

using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

} // namespace TLN
