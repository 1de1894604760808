#include "credentialsfactory.h"

#include "creds/dummycredentials.h"
#include "httpcredentialsgui.h"
#include "webflowcredentials.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCredentialsFactory, "corvath.gui.credentials", QtInfoMsg)

namespace TLN::CredentialsFactory {

AbstractCredentials *create(const QString &type)
{
    // The type comes from the settings file and is compared as written there.
    if (type == QLatin1String("http"))
        return new HttpCredentialsGui;
    if (type.isEmpty() || type == QLatin1String("dummy"))
        return new DummyCredentials;
    if (type == QLatin1String("webflow"))
        return new WebFlowCredentials;
    qCWarning(lcCredentialsFactory, "Unknown credentials type: %s", qPrintable(type));
    return new DummyCredentials;
}

} // namespace TLN::CredentialsFactory
