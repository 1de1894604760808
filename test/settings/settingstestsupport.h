#pragma once

// Accounts on the test server and folders on temporary local folders for the settings tests.

#include "../foldermanager/foldertestsupport.h"

#include <QFileInfo>

namespace TLN::Test {

inline QString canonicalTempDir(const QString &name)
{
    return QFileInfo(TestEnvironment::makeTempDir(name)).canonicalFilePath();
}

} // namespace TLN::Test
