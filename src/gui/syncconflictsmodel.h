/*
 * Offers conflicts to QML as a list with one row for each activity. Assigning conflictActivities
 * fills the rows, setData() and the select-all slots change the ticks, and applySolution() acts on
 * the ticks as they stand. The two all-selected properties are read-only for QML and announce
 * changes through their own signals.
 */
#pragma once

#include "tray/activity.h"

#include <QAbstractListModel>
#include <QLocale>
#include <QUrl>

namespace TLN {

/// The conflicts of the tray's activity list for the resolve-conflicts window: the two local
/// files of each conflict, the user's ticks, and the ticked solutions carried out together.
class SyncConflictsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(TLN::ActivityList conflictActivities READ conflictActivities WRITE setConflictActivities NOTIFY
            conflictActivitiesChanged)
    Q_PROPERTY(bool allExistingsSelected READ allExistingsSelected NOTIFY allExistingsSelectedChanged)
    Q_PROPERTY(bool allConflictingSelected READ allConflictingSelected NOTIFY allConflictingSelectedChanged)

public:
    // Numbered on from Qt::UserRole (256), so ConflictPreviewUrl is 264 and none collides with
    // Qt's own roles. A new role also needs a case in data() and a name in roleNames().
    enum SyncConflictRoles {
        ExistingFileName = Qt::UserRole,
        ExistingSize,
        ConflictSize,
        ExistingDate,
        ConflictDate,
        ExistingSelected,
        ConflictSelected,
        ExistingPreviewUrl,
        ConflictPreviewUrl,
    };
    Q_ENUM(SyncConflictRoles)

    explicit SyncConflictsModel(QObject *parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    [[nodiscard]] ActivityList conflictActivities() const { return _data; }
    [[nodiscard]] bool allExistingsSelected() const { return _allExistingsSelected; }
    [[nodiscard]] bool allConflictingSelected() const { return _allConflictingSelected; }

Q_SIGNALS:
    void conflictActivitiesChanged();
    void allExistingsSelectedChanged();
    void allConflictingSelectedChanged();

public Q_SLOTS:
    void setConflictActivities(TLN::ActivityList conflicts);
    void selectAllExisting(bool selected);
    void selectAllConflicting(bool selected);
    void applySolution();

private:
    // One row, filled once by updateConflictsData(). Sizes and dates are text ready for display,
    // so they do not follow later changes of the files; the paths are for the solver and have no
    // role.
    struct ConflictInfo
    {
        QString existingFileName;
        QString existingSize;
        QString conflictSize;
        QString existingDate;
        QString conflictDate;
        QUrl existingPreviewUrl;
        QUrl conflictPreviewUrl;
        bool existingSelected = false;
        bool conflictSelected = false;
        QString existingFilePath;
        QString conflictFilePath;
        /// The alias of the folder that holds both files; empty when the row cannot be solved.
        QString folderAlias;
    };

    void updateConflictsData();
    void setExistingSelected(int row, bool selected);
    void setConflictingSelected(int row, bool selected);

    // Runs parallel to _conflictData: the same position in both means the same conflict.
    ActivityList _data;
    QList<ConflictInfo> _conflictData;
    QLocale _locale;
    bool _allExistingsSelected = false;
    bool _allConflictingSelected = false;
};

} // namespace TLN
