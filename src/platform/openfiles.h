#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Which processes keep a file open.

namespace TLN::Platform {

struct ProcessHoldingFile
{
    quint32 processId = 0;
    QString executableName; // the file name of the process's executable, without directory
};

/// The processes (of those this user may inspect) that hold an open descriptor on `filePath`,
/// ordered by process id. Processes that end or are replaced during the scan are left out.
QList<ProcessHoldingFile> processesHoldingFile(const QString &filePath);

} // namespace TLN::Platform
