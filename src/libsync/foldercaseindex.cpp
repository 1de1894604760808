#include "foldercaseindex.h"

#include "filesystem.h"

#include "platform/direnum.h"
#include "platform/fileattributes.h"

#include <QDateTime>

namespace TLN {

QString FolderCaseIndex::foldedName(const QString &name)
{
    // Folded code point by code point, as the case-insensitive comparison of two names does.
    QString folded;
    folded.reserve(name.size());
    for (const char32_t c : name.toUcs4()) {
        const char32_t f = QChar::toCaseFolded(c);
        if (QChar::requiresSurrogates(f)) {
            folded.append(QChar(QChar::highSurrogate(f)));
            folded.append(QChar(QChar::lowSurrogate(f)));
        } else {
            folded.append(QChar(char16_t(f)));
        }
    }
    return folded;
}

bool FolderCaseIndex::mayClash(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash > 0 ? path.left(slash) : QStringLiteral("/");
    const QString key = foldedName(path.mid(slash + 1));

    Platform::FindData folderData;
    const bool folderKnown = Platform::statPath(FileSystem::longWinPath(dir), &folderData) == 0
        && (folderData.attributes & Platform::FileAttribute::Directory)
        && folderData.reparseTag != Platform::ReparseTag::SymbolicLink;
    if (folderKnown) {
        const auto it = _folders.constFind(dir);
        if (it != _folders.cend() && it->modTimeSec == folderData.modTimeSec
            && it->modTimeNsec == folderData.modTimeNsec && it->fileId == folderData.fileId) {
            return it->sharedKeys.contains(key);
        }
    }
    _folders.remove(dir);

    const qint64 listedAtMsecs = QDateTime::currentMSecsSinceEpoch();
    Platform::DirectoryEnumerator enumerator(
        FileSystem::longWinPath(dir), Platform::DirectoryEnumerator::Detail::NamesOnly);
    if (!enumerator.isOpen())
        return false;
    Folder folder;
    folder.modTimeSec = folderData.modTimeSec;
    folder.modTimeNsec = folderData.modTimeNsec;
    folder.fileId = folderData.fileId;
    QSet<QString> seen;
    Platform::FindData data;
    while (enumerator.next(&data)) {
        const QString folded = foldedName(QString::fromUtf8(data.name));
        if (seen.contains(folded))
            folder.sharedKeys.insert(folded);
        else
            seen.insert(folded);
    }
    const bool listedWhole = enumerator.error() == 0;
    const bool clash = folder.sharedKeys.contains(key) || !listedWhole;

    const qint64 changedAtMsecs = folderData.modTimeSec * 1000 + folderData.modTimeNsec / 1000000;
    if (folderKnown && listedWhole && changedAtMsecs < listedAtMsecs - settledMsecs)
        _folders.insert(dir, std::move(folder));
    return clash;
}

} // namespace TLN
