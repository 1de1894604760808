/*
 * Fills and adjusts the tunables of one sync run. The environment overrides are written straight
 * into the fields, past the limits that the two chunk size setters keep, so verifyChunkSizes() has
 * to run after the last change to restore a usable, ordered range. Both pattern setters end in the
 * same regular expression, so the later call replaces the earlier one.
 */
#include "syncoptions.h"

#include "utility.h"
#include "vfs.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcSyncOptions, "corvath.sync.options", QtInfoMsg)

namespace TLN {

SyncOptions::SyncOptions()
    : _vfs(new VfsOff)
{ }

SyncOptions::~SyncOptions() = default;

namespace {
// A value that is not a number becomes 0; verifyChunkSizes() then puts a usable size in its place.
void overrideFromEnvironment(const char *name, qint64 &target)
{
    const QByteArray text = qgetenv(name);
    if (text.isEmpty())
        return;
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok)
        qCWarning(lcSyncOptions) << name << "is not a number:" << text;
    target = value;
}
} // namespace

void SyncOptions::fillFromEnvironmentVariables()
{
    overrideFromEnvironment("PELLION_CHUNK_SIZE", _initialChunkSize);
    overrideFromEnvironment("PELLION_MIN_CHUNK_SIZE", _minChunkSize);
    overrideFromEnvironment("PELLION_MAX_CHUNK_SIZE", _maxChunkSize);
    overrideFromEnvironment("PELLION_TARGET_CHUNK_UPLOAD_DURATION", _targetChunkUploadDuration);

    bool ok = false;
    const int maxParallel = qgetenv("PELLION_MAX_PARALLEL").toInt(&ok, 10);
    if (ok && maxParallel > 0)
        _parallelNetworkJobs = maxParallel;
}

void SyncOptions::setMinChunkSize(qint64 value)
{
    // The inner std::max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. With the default limits, 1000 leaves the minimum at 5000000, while 10000000 is
    // accepted.
    _minChunkSize = std::clamp(value, _minChunkSize, std::max(_minChunkSize, _maxChunkSize));
}

void SyncOptions::setMaxChunkSize(qint64 value)
{
    _maxChunkSize = std::clamp(value, std::min(_minChunkSize, _maxChunkSize), _maxChunkSize);
}

void SyncOptions::verifyChunkSizes()
{
    // A chunk that holds no byte would make an upload that sends nothing.
    if (_initialChunkSize <= 0)
        _initialChunkSize = SyncOptions()._initialChunkSize;
    if (_minChunkSize <= 0)
        _minChunkSize = chunkV2MinChunkSize;
    if (_maxChunkSize <= 0)
        _maxChunkSize = chunkV2MaxChunkSize;
    // The initial size wins over both limits: an initial size of 1000000 pulls a minimum of
    // 5000000 down to 1000000.
    _minChunkSize = std::min(_minChunkSize, _initialChunkSize);
    _maxChunkSize = std::max(_maxChunkSize, _initialChunkSize);
}

void SyncOptions::setFilePattern(const QString &pattern)
{
    // The prefix ties the match to the start of a path component: "a" matches "dir/a" but not
    // "dir/ba".
    setPathPattern(QStringLiteral("(^|/|\\\\)") + pattern + QLatin1Char('$'));
}

void SyncOptions::setPathPattern(const QString &pattern)
{
    _fileRegex.setPatternOptions(
        Utility::fsCasePreserving() ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption);
    _fileRegex.setPattern(pattern);
}

} // namespace TLN
