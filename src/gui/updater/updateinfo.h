#pragma once

#include <QString>

class QDomElement;

namespace TLN {

/// What the update server offers: a version and where to get it. An empty version means that
/// nothing is offered.
class UpdateInfo
{
public:
    void setVersion(const QString &v) { mVersion = v; }
    QString version() const { return mVersion; }
    void setVersionString(const QString &v) { mVersionString = v; }
    QString versionString() const { return mVersionString; }
    void setWeb(const QString &v) { mWeb = v; }
    QString web() const { return mWeb; }
    void setDownloadUrl(const QString &v) { mDownloadUrl = v; }
    QString downloadUrl() const { return mDownloadUrl; }

    /// Reads the server's XML reply; `ok` tells whether it was one.
    static UpdateInfo parseElement(const QDomElement &element, bool *ok);
    static UpdateInfo parseString(const QString &xml, bool *ok);

private:
    QString mVersion;
    QString mVersionString;
    QString mWeb;
    QString mDownloadUrl;
};

} // namespace TLN
