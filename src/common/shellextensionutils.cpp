/*
 * Names the local server, and stamps and checks the version of the JSON messages exchanged with
 * the shell extension. Outgoing messages get the same version that incoming ones are tested for.
 */
#include "shellextensionutils.h"

#include "theme.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcShellExtensionUtils, "corvath.gui.shellextensionutils", QtInfoMsg)

namespace VfsShellExtensions {

QString serverNameForApplicationNameDefault()
{
    return TLN::Theme::instance()->appName() + QStringLiteral(":VfsShellExtensionsServer");
}

QByteArray Protocol::createJsonMessage(const QVariantMap &message)
{
    // Works on a copy; a "version" set by the caller is overwritten.
    QVariantMap versioned = message;
    versioned.insert(QStringLiteral("version"), QString::fromLatin1(version));
    return QJsonDocument(QJsonObject::fromVariantMap(versioned)).toJson(QJsonDocument::Compact);
}

bool Protocol::validateProtocolVersion(const QVariantMap &message)
{
    // A missing key yields an invalid variant, which fails the type test and is refused like a
    // wrong version.
    const QVariant received = message.value(QStringLiteral("version"));
    // A number 2.0 is not the text "2.0": the shell extension always sends text.
    if (received.typeId() == QMetaType::QString && received.toString() == QLatin1String(version))
        return true;
    qCWarning(lcShellExtensionUtils) << "Invalid shell extensions IPC protocol: " << received << " vs " << version;
    return false;
}

} // namespace VfsShellExtensions
