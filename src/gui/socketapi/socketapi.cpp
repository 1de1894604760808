#include "socketapi/socketapi.h"

namespace TLN {

SocketApi::SocketApi(QObject *parent)
    : QObject(parent)
{ }

} // namespace TLN
