#pragma once

// The web socket's error signal got its present name after Qt 6.4.

#include <QtGlobal>
#include <QWebSocket>

namespace TLN::Compat {

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
inline constexpr auto webSocketErrorSignal = &QWebSocket::errorOccurred;
#else
inline constexpr auto webSocketErrorSignal
    = static_cast<void (QWebSocket::*)(QAbstractSocket::SocketError)>(&QWebSocket::error);
#endif

} // namespace TLN::Compat
