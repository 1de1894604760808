#include "updater/updateinfo.h"

#include <QDomDocument>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcUpdateInfo, "corvath.gui.updater.info", QtInfoMsg)

namespace TLN {

UpdateInfo UpdateInfo::parseElement(const QDomElement &element, bool *ok)
{
    if (element.tagName() != QLatin1String("pellionclient")) {
        qCCritical(lcUpdateInfo).noquote().nospace() << "Expected 'pellionclient', got '" << element.tagName() << "'.";
        if (ok)
            *ok = false;
        return {};
    }
    UpdateInfo result;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement child = node.toElement();
        if (child.isNull())
            continue;
        const QString tag = child.tagName();
        if (tag == QLatin1String("version"))
            result.setVersion(child.text());
        else if (tag == QLatin1String("versionstring"))
            result.setVersionString(child.text());
        else if (tag == QLatin1String("web"))
            result.setWeb(child.text());
        else if (tag == QLatin1String("downloadurl"))
            result.setDownloadUrl(child.text());
    }
    if (ok)
        *ok = true;
    return result;
}

UpdateInfo UpdateInfo::parseString(const QString &xml, bool *ok)
{
    QDomDocument doc;
    QString errorMsg;
    int errorLine = 0;
    int errorCol = 0;
    if (!doc.setContent(xml, false, &errorMsg, &errorLine, &errorCol)) {
        const QStringList lines = xml.split(QLatin1Char('\n'));
        const QString line = errorLine >= 1 && errorLine <= lines.size() ? lines.at(errorLine - 1) : QString();
        qCWarning(lcUpdateInfo).noquote() << errorMsg << " at " << errorLine << "," << errorCol << "\n"
                                          << line << "\n"
                                          << QString(qMax(0, errorCol - 1), QLatin1Char(' ')) << "^\n"
                                          << "->" << xml << "<-";
        if (ok)
            *ok = false;
        return {};
    }
    return parseElement(doc.documentElement(), ok);
}

} // namespace TLN
