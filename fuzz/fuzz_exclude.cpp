// An exclusion list file (a user's or a folder's own), then the matching of paths against it.
// Input: the pattern file, a NUL byte, then one path to match per line.
#include "fuzzsupport.h"
#include "lowsync_exclude.h"

#include <QFile>
#include <QTemporaryDir>

namespace {
QString *syncRoot = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    TLN::Fuzz::initialize();
    // An empty folder: matching folders looks for their own list files below the root.
    static QTemporaryDir dir;
    if (!dir.isValid())
        std::abort();
    syncRoot = new QString(dir.path() + QLatin1Char('/'));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto [patterns, paths] = TLN::Fuzz::splitAtNul(TLN::Fuzz::bytes(data, size));
    const bool wildcardsMatchSlash = size > 0 && (data[size - 1] & 1);

    ExcludedFiles excludes(*syncRoot);
    excludes.setWildcardsMatchSlash(wildcardsMatchSlash);
    excludes.setExcludeConflictFiles(size > 0 && (data[size - 1] & 2));

    TLN::Fuzz::MemoryFile memory(patterns);
    QFile file(memory.path());
    excludes.loadExcludeFilePatterns(*syncRoot, file);
    // The first pattern line also goes through the manual route, relative to a subfolder.
    const auto firstLine = QString::fromUtf8(patterns.left(patterns.indexOf('\n')));
    excludes.addManualExclude(firstLine, *syncRoot + QStringLiteral("sub/"));

    for (const QByteArray &line : paths.split('\n')) {
        QString path = QString::fromUtf8(line);
        // Discovery hands over paths relative to the root, never climbing out of it.
        if (path.contains(QLatin1String("..")))
            continue;
        while (path.startsWith(QLatin1Char('/')))
            path.remove(0, 1);
        (void)excludes.traversalPatternMatch(path, LowSyncEnums::ItemTypeFile);
        (void)excludes.traversalPatternMatch(path, LowSyncEnums::ItemTypeDirectory);
        (void)excludes.isExcluded(*syncRoot + path, *syncRoot, true);
    }
    return 0;
}
