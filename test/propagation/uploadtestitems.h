#pragma once

// The item discovery makes for a new local file that goes up, for the upload protocol tests.

#include "filesystem.h"
#include "syncfileitem.h"

namespace TLN::Test {

inline SyncFileItemPtr newUploadItem(const QString &localDir, const QString &path)
{
    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_type = LowSyncEnums::ItemTypeFile;
    item->_direction = SyncFileItem::Up;
    item->_instruction = LowSyncEnums::LOWSYNC_INSTRUCTION_NEW;
    item->_size = FileSystem::getSize(localDir + path);
    item->_modtime = FileSystem::getModTime(localDir + path);
    return item;
}

} // namespace TLN::Test
