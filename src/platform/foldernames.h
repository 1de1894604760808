#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// Case-insensitive look-ups of names in folders, asked for again and again while a run writes
// into the same folders. Each folder is listed once and then follows the file system's change
// notifications, so that a look-up reads no listing and still sees a name made a moment ago, by
// this program or by anyone else.

namespace TLN::Platform {

class FolderNames
{
public:
    FolderNames();
    ~FolderNames();
    FolderNames(const FolderNames &) = delete;
    FolderNames &operator=(const FolderNames &) = delete;

    /// The entries of `folder` that equal `name` ignoring case: the exact name first when it is
    /// there, then the others. Empty when there is none or the folder cannot be read.
    QStringList matchingIgnoringCase(const QString &folder, const QString &name);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace TLN::Platform
