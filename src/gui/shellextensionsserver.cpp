#include "shellextensionsserver.h"

namespace TLN {

ShellExtensionsServer::ShellExtensionsServer(QObject *parent)
    : QObject(parent)
{ }

} // namespace TLN
