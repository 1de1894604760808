#pragma once

#include "common/pinstate.h"

#include <QString>
#include <QUrl>

class QWidget;

namespace TLN::Utility {

/// Opens an "http" or "https" page with the desktop's browser. Any other scheme is refused
/// without trying: links come from servers and notifications, and a "file:" or custom-scheme
/// link would start a local program. On failure a warning box is shown on `errorWidgetParent`
/// when one is given.
bool openBrowser(const QUrl &url, QWidget *errorWidgetParent = nullptr);

/// Opens a new message in the desktop's e-mail program with the subject and body filled in.
bool openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent = nullptr);

/// "Always available locally", "Currently available locally", "Some available online only" or
/// "Available online only".
QString vfsCurrentAvailabilityText(VfsItemAvailability availability);
QString vfsPinActionText();
QString vfsFreeSpaceActionText();

/// Shows the folder, or the folder that holds the file, in the desktop's file manager; does
/// nothing for a path that does not exist. Does not wait for the file manager.
void showInFileManager(const QString &localPath);

} // namespace TLN::Utility
