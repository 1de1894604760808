#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

// The local protocol between the program and its file-manager shell extension.
namespace VfsShellExtensions {

/// The local server name the shell extension connects to: "<application name>:VfsShellExtensionsServer".
QString serverNameForApplicationNameDefault();

namespace Protocol {
    /// The protocol version every message carries; the shell extension speaks only this one.
    inline constexpr char version[] = "2.0";

    /// The compact JSON text of the message, its "version" set to the protocol version.
    QByteArray createJsonMessage(const QVariantMap &message);
    /// Whether a received message speaks this protocol version.
    bool validateProtocolVersion(const QVariantMap &message);
} // namespace Protocol

} // namespace VfsShellExtensions
