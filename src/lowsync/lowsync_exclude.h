#pragma once

#include "lowsync.h"
#include "lowsynclib.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <tuple>

class QFile;
class QIODevice;

/// Expands the backslash escapes of one exclusion list line, in place.
TLN_LOWSYNC_EXPORT void lowsync_exclude_expand_escapes(QByteArray &input);

/// Whether `name` is a device name or other name that Windows reserves (con, COM1.log, C:, ...).
TLN_LOWSYNC_EXPORT bool lowsync_is_windows_reserved_word(const QStringView &name);

/**
 * The exclusion rules of one synced folder.
 *
 * Patterns are grouped by the folder from which they take effect (their base path, an absolute
 * path ending with "/"). All patterns of one base path are merged into a handful of regular
 * expressions, so asking about a path costs a couple of matches per folder level, whatever the
 * number of patterns.
 *
 * Not synchronised: use it from the thread that owns the folder.
 */
class TLN_LOWSYNC_EXPORT ExcludedFiles : public QObject
{
    Q_OBJECT
public:
    using Version = std::tuple<int, int, int>;
    /// An absolute folder path ending with "/", used as a key of the pattern maps.
    using BasePathString = QString;

    explicit ExcludedFiles(const QString &localPath = QStringLiteral("/"));
    ~ExcludedFiles() override;

    /// Registers an exclusion list file to be read by the next reloadExcludeFiles().
    void addExcludeFilePath(const QString &path);

    /// Whether conflict and case-clash copies are excluded whatever the lists say.
    void setExcludeConflictFiles(bool onoff);

    /// Adds a pattern that is not read from a file.
    void addManualExclude(const QString &expr);
    void addManualExclude(const QString &expr, const QString &basePath);
    void clearManualExcludes();

    /// Whether "*" and "?" also match "/" in path patterns; rebuilds every expression.
    void setWildcardsMatchSlash(bool onoff);

    /// The version that "#!version" directives of lists read afterwards are compared with.
    void setClientVersion(Version version);

    /// Whether the absolute `filePath` is excluded from the folder rooted at `basePath`.
    bool isExcluded(const QString &filePath, const QString &basePath, bool excludeHidden) const;

    /// The exclusion kind of `path` (relative to the root, without leading or trailing "/")
    /// while discovery walks the tree, parents before children. Visiting a directory picks up
    /// the ".sync-exclude.lst" inside it, which then applies to everything below it.
    LOWSYNC_EXCLUDE_TYPE traversalPatternMatch(const QString &path, LowSyncEnums::ItemType filetype);

    /// What traversalPatternMatch() answers for the files directly inside one folder, with the
    /// rules of the moment copied: unlike the rules themselves, it can be asked on another
    /// thread while discovery goes on walking (and loading lists) on its own.
    class FolderFileMatcher
    {
    public:
        /// The exclusion kind of the file `name` directly inside the folder.
        [[nodiscard]] LOWSYNC_EXCLUDE_TYPE matchFile(const QString &name) const;

    private:
        friend class ExcludedFiles;
        QString _folderPrefix; ///< the folder's path and a "/", empty for the top
        bool _excludeConflictFiles = true;
        bool _hasPatterns = false;
        QList<QRegularExpression> _names, _paths;
    };

    /// A matcher of the files directly inside `folderPath`, a path as traversalPatternMatch()
    /// takes it, under the rules loaded now.
    FolderFileMatcher fileMatcherFor(const QString &folderPath);

    /// What went wrong in the last reloadExcludeFiles(), empty when it succeeded.
    QString errorString() const { return _errorString; }

public Q_SLOTS:
    /// Reads every registered list again and rebuilds every expression. Returns false when a
    /// list exists but cannot be read; the patterns last read from that list stay in effect.
    bool reloadExcludeFiles();

    /// Reads one open list file into the patterns of `basePath` and rebuilds that base path.
    void loadExcludeFilePatterns(const QString &basePath, QFile &file);

private:
    friend class TestExcludedFiles;

    LOWSYNC_EXCLUDE_TYPE fullPatternMatch(const QString &path, LowSyncEnums::ItemType filetype) const;

    static QString convertToRegexpSyntax(QString pattern, bool wildcardsMatchSlash);
    static QString extractBnameTrigger(const QString &pattern, bool wildcardsMatchSlash);

    bool versionDirectiveKeepNextLine(const QByteArray &directive) const;

    /// The patterns of one list, or nothing when it cannot be read (with `error` set).
    std::optional<QStringList> readExcludeFile(QIODevice &device, QString *error) const;
    /// Re-reads the lists and manual patterns of one base path and rebuilds its expressions;
    /// false, with a line in `errors`, when a list exists but cannot be read.
    bool reloadBasePath(const BasePathString &basePath, QStringList *errors);

    void prepare();
    void prepare(const BasePathString &basePath);

    /// Calls `visit` for each folder level of `path`, innermost first, that has expressions;
    /// stops and returns the first answer other than LOWSYNC_NOT_EXCLUDED.
    template<typename Visit> LOWSYNC_EXCLUDE_TYPE forEachLevel(QStringView relativePath, Visit &&visit) const;

    /// The expressions that apply to the names below one folder level, innermost level first.
    struct LevelMatchers
    {
        QString firstLevel; ///< the path up to its innermost level, ending with "/"; empty for the top
        bool valid = false;
        QList<QRegularExpression> namesOfFiles, namesOfDirs, pathsOfFiles, pathsOfDirs;
    };
    const LevelMatchers &levelMatchersFor(QStringView relativePath);

    QString _localPath;
    QMap<BasePathString, QStringList> _excludeFiles;
    QMap<BasePathString, QStringList> _manualPatterns;
    QMap<BasePathString, QStringList> _allExcludes;

    QMap<BasePathString, QRegularExpression> _bnameTraversalRegexFile;
    QMap<BasePathString, QRegularExpression> _bnameTraversalRegexDir;
    /// Only for base paths whose lists have patterns that name a path, not only a name.
    QMap<BasePathString, QRegularExpression> _fullTraversalRegexFile;
    QMap<BasePathString, QRegularExpression> _fullTraversalRegexDir;
    QMap<BasePathString, QRegularExpression> _fullRegexFile;
    QMap<BasePathString, QRegularExpression> _fullRegexDir;
    /// Discovery asks about every name of one folder in a row: the levels above them and their
    /// expressions are looked up once a folder. Dropped whenever the expressions change.
    LevelMatchers _lastLevelMatchers;

    bool _excludeConflictFiles = true;
    bool _wildcardsMatchSlash = true;
    Version _clientVersion;

    /// The patterns last read from each list file, kept so that a list that is briefly
    /// unreadable (an editor holding it, a network drive gone) does not lift its exclusions.
    QHash<QString, QStringList> _lastReadPatterns;
    QString _errorString;
};
