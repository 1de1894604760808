// Logs a few lines and dies on a fatal message, so that the logger's crash log can be checked
// from outside the dying process. Arguments: the main log file, the number of lines.
#include "logger.h"

#include <QCoreApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCrashHelper, "corvath.test.crash", QtInfoMsg)

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    TLN::Logger::instance()->setLogFile(args.at(1));
    const int lines = args.at(2).toInt();
    for (int i = 1; i <= lines; ++i)
        qCInfo(lcCrashHelper) << "line" << i;
    qFatal("fatal end of the helper");
    return 0;
}
