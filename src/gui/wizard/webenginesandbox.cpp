/*
 * Sets the engine's environment variable and a flag together when the effective user is root; a
 * variable already set, even to an empty value, makes the call return early and change neither.
 */
#include "webenginesandbox.h"

#include <QLoggingCategory>
#include <QtGlobal>

#include <unistd.h>

namespace TLN {

Q_DECLARE_LOGGING_CATEGORY(lcWizardWebiew)

namespace {
bool offForRoot = false;
}

void WebEngineSandbox::turnOffWhenRunAsRoot()
{
    if (::geteuid() != 0 || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    offForRoot = true;
    qCWarning(lcWizardWebiew) << "Running as root: the web engine runs without its sandbox and shows no login "
                                     "page; logging in goes through the browser";
}

bool WebEngineSandbox::turnedOffForRoot()
{
    return offForRoot;
}

} // namespace TLN
