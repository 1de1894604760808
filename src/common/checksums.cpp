/*
 * Builds and splits "type:checksum" headers, picks the strongest entry from a list of them, and
 * computes or verifies the checksum of a file. ComputeChecksum hands a ChecksumCalculator to the
 * global thread pool and learns of its end through a future watcher, while computeNow() does the
 * same work on the caller's thread. ValidateChecksumHeader splits the expected header, runs a
 * ComputeChecksum and compares type and value when done() arrives. Failure travels through these
 * layers as a null checksum, which done() reports as an empty type.
 */
#include "checksums.h"

#include "checksumcalculator.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>
#include <QThreadPool>

#include <array>

namespace TLN {

Q_LOGGING_CATEGORY(lcChecksums, "corvath.sync.checksums", QtInfoMsg)

QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum)
{
    // A header with only one half, such as "SHA1:" or ":abc", is not produced.
    if (checksumType.isEmpty() || checksum.isEmpty()) {
        return {};
    }
    return checksumType + ':' + checksum;
}

bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum)
{
    if (header.isEmpty()) {
        type->clear();
        checksum->clear();
        return true;
    }
    // "SHA1:ab:cd" has its first colon at 4, which gives the type "SHA1" and the checksum "ab:cd".
    const auto idx = header.indexOf(':');
    if (idx < 0) {
        return false;
    }
    *type = header.left(idx);
    *checksum = header.mid(idx + 1);
    return true;
}

// Malformed and absent headers look alike here: "abc", ":abc" and an empty header all give an
// empty type.
QByteArray parseChecksumHeaderType(const QByteArray &header)
{
    const auto idx = header.indexOf(':');
    if (idx < 0) {
        return {};
    }
    return header.left(idx);
}

namespace {
// Case-insensitive for ASCII only, and on the bytes themselves, so that the position found
// is a byte position also when the list holds other (non-ASCII) text.
qsizetype indexOfAsciiCaseInsensitive(const QByteArray &haystack, QByteArrayView needle)
{
    // Negative when the needle is longer than the haystack; the loop then does not run and the
    // answer is -1.
    const qsizetype last = haystack.size() - needle.size();
    for (qsizetype i = 0; i <= last; ++i) {
        if (QByteArrayView(haystack.constData() + i, needle.size()).compare(needle, Qt::CaseInsensitive) == 0) {
            return i;
        }
    }
    return -1;
}
} // namespace

// The entry is returned as it stands in the list, with the type name in the case the list used,
// although the search ignores case.
QByteArray findBestChecksum(const QByteArray &checksums)
{
    if (checksums.isEmpty()) {
        return {};
    }
    // Strongest first.
    static constexpr std::array<QByteArrayView, 5> preference = {
        QByteArrayView("SHA3-256:"),
        QByteArrayView("SHA256:"),
        QByteArrayView("SHA1:"),
        QByteArrayView("MD5:"),
        QByteArrayView("ADLER32:"),
    };
    qsizetype start = -1;
    // The order of the prefixes decides, not the position in the list: in "MD5:ab SHA1:cd" the
    // SHA1 entry at 7 wins. The colon in each prefix makes sure that a whole type name is matched
    // up to its end.
    for (const auto &prefix : preference) {
        start = indexOfAsciiCaseInsensitive(checksums, prefix);
        if (start >= 0) {
            break;
        }
    }
    if (start < 0) {
        qCWarning(lcChecksums) << "Failed to parse" << checksums;
        return {};
    }
    // An entry ends at a blank, or at the markup that may follow the last one.
    qsizetype end = checksums.size();
    // Both searches begin at the entry found, so separators of earlier entries don't count. In
    // "MD5:ab SHA1:cd" no blank follows position 7, and the entry runs to the end at 14.
    const auto blank = checksums.indexOf(' ', start);
    const auto markup = checksums.indexOf('<', start);
    if (blank >= 0) {
        end = blank;
    }
    // Whichever separator comes first ends the entry; a '<' after the blank belongs to later text.
    if (markup >= 0 && markup < end) {
        end = markup;
    }
    return checksums.mid(start, end - start);
}

QByteArray calcSha256(const QByteArray &data)
{
    if (data.isEmpty()) {
        return {};
    }
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

bool uploadChecksumEnabled()
{
    // The environment is read once, at the first call, so later changes have no effect. An unset
    // or empty variable leaves uploads with checksums; any other value, even "0", turns them off.
    static const bool enabled = qEnvironmentVariableIsEmpty("PELLION_DISABLE_CHECKSUM_UPLOAD");
    return enabled;
}

ComputeChecksum::ComputeChecksum(QObject *parent)
    : QObject(parent)
{ }

ComputeChecksum::~ComputeChecksum()
{
    // The task may still hold the calculator; closing its file makes it give up promptly.
    if (_checksumCalculator) {
        _checksumCalculator->stop();
    }
}

void ComputeChecksum::setChecksumType(const QByteArray &type)
{
    _checksumType = type;
}

QByteArray ComputeChecksum::checksumType() const
{
    return _checksumType;
}

void ComputeChecksum::start(const QString &filePath)
{
    qCDebug(lcChecksums) << "Computing" << _checksumType << "checksum of" << filePath << "in a thread";
    // start() may be called repeatedly on one object. The unique connection keeps done() from
    // being emitted several times for one computation.
    connect(
        &_watcher, &QFutureWatcherBase::finished, this, &ComputeChecksum::slotCalculationDone, Qt::UniqueConnection);

    if (_checksumCalculator) {
        // The earlier task holds its own reference to the old calculator, so replacing the pointer
        // alone would let it read on to the end of its file.
        _checksumCalculator->stop();
    }
    _checksumCalculator = std::make_shared<ChecksumCalculator>(filePath, _checksumType);

    auto *pool = QThreadPool::globalInstance();
    if (!pool) {
        // Without a pool, a future that is already cancelled and finished stands in for the task.
        // The watcher still reports its end, so the caller gets done() with empty arguments
        // instead of waiting forever.
        QFutureInterface<QByteArray> cancelled;
        cancelled.reportStarted();
        cancelled.cancel();
        cancelled.reportFinished();
        _watcher.setFuture(cancelled.future());
        return;
    }
    // The lambda owns a share of the calculator and does not touch this object, so the task can
    // outlive it. Setting the new future also detaches the watcher from the earlier one, whose
    // result is thereby dropped.
    _watcher.setFuture(
        QtConcurrent::run(pool, [calculator = _checksumCalculator]() { return calculator->calculate(); }));
}

QByteArray ComputeChecksum::computeNow(const QString &filePath, const QByteArray &checksumType)
{
    // Read once per process, like the upload switch. It covers this synchronous path only; start()
    // does not consult it.
    static const bool enabled = qEnvironmentVariableIsEmpty("PELLION_DISABLE_CHECKSUM_COMPUTATIONS");
    if (!enabled) {
        qCWarning(lcChecksums) << "Checksum computation disabled by environment variable";
        return {};
    }
    ChecksumCalculator calculator(filePath, checksumType);
    return calculator.calculate();
}

QByteArray ComputeChecksum::computeNowOnFile(const QString &filePath, const QByteArray &checksumType)
{
    return computeNow(filePath, checksumType);
}

void ComputeChecksum::slotCalculationDone()
{
    const auto future = _watcher.future();
    // A cancelled future holds no result, and asking it for one would be invalid, hence the count
    // first.
    const QByteArray checksum = future.resultCount() > 0 ? future.result() : QByteArray();
    if (checksum.isNull()) {
        Q_EMIT done(QByteArray(), QByteArray());
    } else {
        Q_EMIT done(_checksumType, checksum);
    }
}

ValidateChecksumHeader::ValidateChecksumHeader(QObject *parent)
    : QObject(parent)
{ }

void ValidateChecksumHeader::start(const QString &filePath, const QByteArray &checksumHeader)
{
    if (checksumHeader.isEmpty()) {
        Q_EMIT validated(QByteArray(), QByteArray());
        return;
    }

    // A header without a type (":" or ":abc") would compare equal to a failed computation,
    // which reports an empty type, so it counts as malformed too.
    if (!parseChecksumHeader(checksumHeader, &_expectedChecksumType, &_expectedChecksum)
        || _expectedChecksumType.isEmpty()) {
        qCWarning(lcChecksums) << "Checksum header malformed:" << checksumHeader;
        Q_EMIT validationFailed(tr("The checksum header is malformed."), _calculatedChecksumType, _calculatedChecksum,
            ChecksumHeaderMalformed);
        return;
    }

    // Each validation gets a helper of its own, which slotChecksumCalculated() disposes of. As a
    // child of this object it also goes away if the validator is destroyed first.
    auto *calculator = new ComputeChecksum(this);
    calculator->setChecksumType(_expectedChecksumType);
    connect(calculator, &ComputeChecksum::done, this, &ValidateChecksumHeader::slotChecksumCalculated);
    calculator->start(filePath);
}

void ValidateChecksumHeader::slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (auto *calculator = qobject_cast<ComputeChecksum *>(sender())) {
        // The helper is still in the middle of emitting done(), so it must not be deleted directly
        // here.
        calculator->deleteLater();
    }
    _calculatedChecksumType = checksumType;
    _calculatedChecksum = checksum;

    // The type is compared before the value because a failed computation arrives with an empty
    // type. An unreadable file therefore takes this branch as well as a type that the calculator
    // does not know.
    if (checksumType != _expectedChecksumType) {
        Q_EMIT validationFailed(tr("The checksum header contained an unknown checksum type \"%1\"")
                                    .arg(QString::fromLatin1(_expectedChecksumType)),
            _calculatedChecksumType, _calculatedChecksum, ChecksumTypeUnknown);
        return;
    }
    // The comparison is by bytes and the computed value is in lower case, so an expected "AB" does
    // not match "ab".
    if (checksum != _expectedChecksum) {
        Q_EMIT validationFailed(
            tr("The downloaded file does not match the checksum, it will be resumed. \"%1\" != \"%2\"")
                .arg(QString::fromUtf8(_expectedChecksum), QString::fromUtf8(checksum)),
            _calculatedChecksumType, _calculatedChecksum, ChecksumMismatch);
        return;
    }
    Q_EMIT validated(checksumType, checksum);
}

LowSyncChecksumHook::LowSyncChecksumHook() = default;

// Blocks the calling thread until the whole file is read. Only the type is taken from the other
// header; its checksum is not compared here, so that is left to the caller.
QByteArray LowSyncChecksumHook::hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void * /*userData*/)
{
    const QByteArray type = parseChecksumHeaderType(otherChecksumHeader);
    if (type.isEmpty()) {
        return {};
    }

    qCInfo(lcChecksums) << "Computing" << type << "checksum of" << path << "in the lowsync hook";
    const QByteArray checksum = ComputeChecksum::computeNow(QString::fromUtf8(path), type);
    if (checksum.isNull()) {
        qCWarning(lcChecksums) << "Failed to compute checksum" << type << "for" << path;
        return {};
    }
    if (checksum.isEmpty()) {
        return QByteArray("");
    }
    return makeChecksumHeader(type, checksum);
}

} // namespace TLN
