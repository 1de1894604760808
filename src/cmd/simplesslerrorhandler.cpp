#include "simplesslerrorhandler.h"

#include <QLoggingCategory>

namespace TLN {

Q_LOGGING_CATEGORY(lcSimpleSslErrorHandler, "corvath.cmd.sslerrorhandler", QtInfoMsg)

SimpleSslErrorHandler::~SimpleSslErrorHandler() = default;

bool SimpleSslErrorHandler::handleErrors(
    QList<QSslError> errors, const QSslConfiguration &configuration, QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(configuration);
    if (!account || !certs) {
        qCDebug(lcSimpleSslErrorHandler) << "account and certs parameters are required!";
        return false;
    }

    if (account->trustCertificates()) {
        for (const auto &error : std::as_const(errors))
            certs->append(error.certificate());
        return true;
    }

    bool allTrusted = true;
    const QList<QSslCertificate> approved = account->approvedCerts();
    for (const auto &error : std::as_const(errors)) {
        certs->append(error.certificate());
        if (!approved.contains(error.certificate()))
            allTrusted = false;
    }
    return allTrusted;
}

} // namespace TLN
