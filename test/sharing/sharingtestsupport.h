#pragma once

// A synced folder of the test server's user for the sharing tests, and waits on the models.

#include "../foldermanager/foldertestsupport.h"
#include "filedetails/sharemodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace TLN::Test {

inline SharePtr shareAt(const QAbstractItemModel &model, int row)
{
    return model.index(row, 0).data(ShareModel::ShareRole).value<SharePtr>();
}

/// The first row of the share type, or -1.
inline int rowOfType(const QAbstractItemModel &model, int type)
{
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, 0).data(ShareModel::ShareTypeRole).toInt() == type)
            return row;
    }
    return -1;
}

inline QList<int> typesOf(const QAbstractItemModel &model)
{
    QList<int> types;
    for (int row = 0; row < model.rowCount(); ++row)
        types.append(model.index(row, 0).data(ShareModel::ShareTypeRole).toInt());
    return types;
}

inline bool waitUntil(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, 10000);
}

} // namespace TLN::Test
