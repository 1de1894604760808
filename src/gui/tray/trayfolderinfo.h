/*
 * Carries a folder's name, paths and kind as a value that QML can read through gadget properties
 * and a QVariant can hold.
 */
#pragma once

#include <QMetaType>
#include <QString>

namespace TLN {

/// One entry of the tray's folder menu: the account's local sync folder or a group folder.
class TrayFolderInfo
{
    Q_GADGET
    Q_PROPERTY(QString name MEMBER _name)
    Q_PROPERTY(QString parentPath MEMBER _parentPath)
    Q_PROPERTY(QString fullPath MEMBER _fullPath)
    Q_PROPERTY(bool isGroupFolder READ isGroupFolder CONSTANT)

public:
    enum FolderType { Folder = 0, GroupFolder };

    TrayFolderInfo() = default;
    TrayFolderInfo(const QString &name, const QString &parentPath, const QString &fullPath, FolderType type)
        : _name(name)
        , _parentPath(parentPath)
        , _fullPath(fullPath)
        , _folderType(type)
    { }

    [[nodiscard]] bool isGroupFolder() const { return _folderType == GroupFolder; }
    // Two entries with the same path and type are equal even if their name or parent path differs.
    bool operator==(const TrayFolderInfo &other) const
    {
        return _folderType == other._folderType && _fullPath == other._fullPath;
    }

    QString _name;
    QString _parentPath;
    QString _fullPath;
    FolderType _folderType = Folder;
};

} // namespace TLN

// The macro specialises a template, so it must stand at global scope with the qualified name.
Q_DECLARE_METATYPE(TLN::TrayFolderInfo)
