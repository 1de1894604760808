#pragma once

#include "account.h"

namespace TLN {

/// Asks the user about TLS errors of an account: certificates approved before pass, any other
/// is shown in the certificate dialog for the user to trust or refuse.
class SslDialogErrorHandler : public AbstractSslErrorHandler
{
public:
    bool handleErrors(QList<QSslError> errors, const QSslConfiguration &configuration, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

} // namespace TLN
