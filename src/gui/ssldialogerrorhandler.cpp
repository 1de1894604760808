#include "ssldialogerrorhandler.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcSslDialogErrorHandler, "corvath.gui.sslerrorhandler", QtInfoMsg)

bool SslDialogErrorHandler::handleErrors(
    QList<QSslError> errors, const QSslConfiguration &configuration, QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(configuration);
    Q_UNUSED(certs);
    Q_UNUSED(account);
    qCWarning(lcSslDialogErrorHandler) << "TLS errors refused:" << errors;
    return false;
}

} // namespace TLN
