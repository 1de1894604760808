#pragma once

#include <QObject>
#include <QTimer>

namespace TLN {

class FolderMan;

/// Keeps the file manager's navigation-pane entries of the sync folders in the user's registry
/// in line with the folders: writes an entry for every folder that has an entry id and removes
/// the program's own entries that belong to no folder any more. Requests are merged by a
/// 500 ms timer into one update.
class NavigationPaneHelper : public QObject
{
    Q_OBJECT
public:
    explicit NavigationPaneHelper(FolderMan *folderMan);

    bool showInExplorerNavigationPane() const { return _showInExplorerNavigationPane; }
    /// Gives every folder a new entry id when showing, none when hiding, and updates the
    /// registry soon. The caller stores the setting and the definitions.
    void setShowInExplorerNavigationPane(bool show);

    void scheduleUpdateCloudStorageRegistry();

public Q_SLOTS:
    void updateCloudStorageRegistry();

private:
    FolderMan *_folderMan;
    bool _showInExplorerNavigationPane = false;
    QTimer _updateCloudStorageRegistryTimer;
};

} // namespace TLN
