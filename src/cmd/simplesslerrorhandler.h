#pragma once

#include "account.h"

namespace TLN {

/// Decides about certificate errors without asking: all are accepted when the account trusts
/// every certificate ("--trust"), otherwise only certificates the account already approved.
class SimpleSslErrorHandler : public AbstractSslErrorHandler
{
public:
    ~SimpleSslErrorHandler() override;
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

} // namespace TLN
