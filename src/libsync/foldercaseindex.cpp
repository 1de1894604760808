/*
 * Answers whether a file name may collide with another entry of its folder when letter case is
 * ignored. mayClash() stats the folder and answers from the kept listing while its time and file
 * id still match. Otherwise it lists the folder, folds each name with foldedName() and collects
 * the keys met more than once.
 */
#include "foldercaseindex.h"

#include "filesystem.h"

#include "platform/direnum.h"
#include "platform/fileattributes.h"

#include <QDateTime>

namespace TLN {

QString FolderCaseIndex::foldedName(const QString &name)
{
    // Folded code point by code point, as the case-insensitive comparison of two names does.
    // Room for a character of the basic plane that folds to one beyond it.
    QString folded(2 * name.size(), Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(folded.data());
    const char16_t *in = reinterpret_cast<const char16_t *>(name.constData());
    const qsizetype size = name.size();
    qsizetype length = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = in[i];
        if (unit < 0x80) {
            out[length++] = unit >= u'A' && unit <= u'Z' ? char16_t(unit + 0x20) : unit;
            continue;
        }
        char32_t c = unit;
        // Joins a surrogate pair so that U+10400 folds to U+10428; a lone surrogate is folded as
        // it stands.
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(in[i + 1]))
            c = QChar::surrogateToUcs4(unit, in[++i]);
        const char32_t f = QChar::toCaseFolded(c);
        if (QChar::requiresSurrogates(f)) {
            out[length++] = QChar::highSurrogate(f);
            out[length++] = QChar::lowSurrogate(f);
        } else {
            out[length++] = char16_t(f);
        }
    }
    folded.truncate(length);
    return folded;
}

bool FolderCaseIndex::mayClash(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // "/a/Read.TXT" gives the folder "/a" and the key "read.txt"; "/x" gives "/".
    const QString dir = slash > 0 ? path.left(slash) : QStringLiteral("/");
    const QString key = foldedName(path.mid(slash + 1));

    // Read before the listing: a change made meanwhile then has a later time than the kept one,
    // and the next call lists again.
    Platform::FindData folderData;
    // A symbolic link is not kept, since its own time does not follow changes in the target
    // folder.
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
    // A listing that broke off may have missed a match, so it answers true and is not kept.
    const bool listedWhole = enumerator.error() == 0;
    const bool clash = folder.sharedKeys.contains(key) || !listedWhole;

    // A file system that keeps times to the nanosecond stamps with a clock at most a scheduler
    // tick behind; one that keeps whole seconds (or two) may round a change down that far.
    const qint64 changedAtMsecs = folderData.modTimeSec * 1000 + folderData.modTimeNsec / 1000000;
    // With a fine stamp of 10 000 ms, a listing begun at 10 050 is not kept, one begun at 10 200
    // is.
    const qint64 settled = folderData.modTimeNsec != 0 ? settledFineMsecs : settledCoarseMsecs;
    if (folderKnown && listedWhole && changedAtMsecs < listedAtMsecs - settled)
        _folders.insert(dir, std::move(folder));
    return clash;
}

} // namespace TLN
