#pragma once

#include "tolvanesynclib.h"

#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>

namespace TLN {

class Vfs;

/// The tunables of one sync run, built by the folder (or the command-line client) from the
/// settings and the server's capabilities, then overridden by the environment.
class TLN_SYNC_EXPORT SyncOptions
{
public:
    SyncOptions();
    ~SyncOptions();

    static constexpr qint64 chunkV2MinChunkSize = 5000000;
    static constexpr qint64 chunkV2MaxChunkSize = 5000000000LL;

    /// Environment variables "PELLION_CHUNK_SIZE", "PELLION_MIN_CHUNK_SIZE", "PELLION_MAX_CHUNK_SIZE",
    /// "PELLION_TARGET_CHUNK_UPLOAD_DURATION" and "PELLION_MAX_PARALLEL" override the values.
    void fillFromEnvironmentVariables();

    [[nodiscard]] qint64 minChunkSize() const { return _minChunkSize; }
    [[nodiscard]] qint64 maxChunkSize() const { return _maxChunkSize; }
    /// The minimum can only rise, up to the maximum.
    void setMinChunkSize(qint64 value);
    /// The maximum can only fall, down to the minimum.
    void setMaxChunkSize(qint64 value);
    /// Widens the range so that minimum <= initial chunk size <= maximum.
    void verifyChunkSizes();

    [[nodiscard]] QRegularExpression fileRegex() const { return _fileRegex; }
    /// Restricts the run to items whose name matches the regular expression `pattern`.
    void setFilePattern(const QString &pattern);
    /// Restricts the run to items whose path matches the regular expression `pattern`.
    void setPathPattern(const QString &pattern);

    [[nodiscard]] bool isCmd() const { return _isCmd; }
    void setIsCmd(bool isCmd) { _isCmd = isCmd; }

    qint64 _newBigFolderSizeLimit = -1;
    bool _confirmExternalStorage = false;
    bool _moveFilesToTrash = false;
    QSharedPointer<Vfs> _vfs;
    qint64 _initialChunkSize = 104857600;
    qint64 _targetChunkUploadDuration = 60000;
    int _parallelNetworkJobs = 6;

private:
    QRegularExpression _fileRegex { QStringLiteral("(") };
    qint64 _minChunkSize = chunkV2MinChunkSize;
    qint64 _maxChunkSize = chunkV2MaxChunkSize;
    bool _isCmd = false;
};

} // namespace TLN
