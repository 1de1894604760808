#pragma once

#include <QDialog>

namespace TLN {

/// Tells the user that a virtual file could not be downloaded on demand; the technical details
/// stay folded until asked for.
class VfsDownloadErrorDialog : public QDialog
{
    Q_OBJECT
public:
    VfsDownloadErrorDialog(const QString &fileName, const QString &errorMessage, QWidget *parent = nullptr);
};

} // namespace TLN
