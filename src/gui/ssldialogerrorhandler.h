#pragma once

#include "account.h"

namespace TLN {

/// Asks the user about TLS errors of an account. A placeholder that accepts nothing; the
/// certificate dialog fills it in later.
class SslDialogErrorHandler : public AbstractSslErrorHandler
{
public:
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

} // namespace TLN
