#pragma once

#include "lowsynclib.h"

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>
#include <QString>

#include <memory>

namespace TLN {

class ChecksumCalculator;

/// The checksum type names, as they stand in checksum headers ("SHA1:<hex>").
inline constexpr char checksumTypeMD5[] = "MD5";
inline constexpr char checksumTypeSHA1[] = "SHA1";
inline constexpr char checksumTypeSHA256[] = "SHA256";
inline constexpr char checksumTypeSHA3_256[] = "SHA3-256";
inline constexpr char checksumTypeAdler32[] = "Adler32";

/// "type:checksum", or an empty array when either part is empty.
TLN_LOWSYNC_EXPORT QByteArray makeChecksumHeader(const QByteArray &checksumType, const QByteArray &checksum);

/// Splits a header at its first colon (the checksum keeps any further colons). An empty header
/// clears both outputs and counts as parsed; a header without a colon is malformed: false, and
/// the outputs are left alone.
TLN_LOWSYNC_EXPORT bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum);

/// The type part of a header, empty when there is no colon.
TLN_LOWSYNC_EXPORT QByteArray parseChecksumHeaderType(const QByteArray &header);

/// The header of the strongest type in a blank-separated list of headers (SHA3-256, SHA256,
/// SHA1, MD5, Adler32; type names matched without regard to case); empty when none is there.
TLN_LOWSYNC_EXPORT QByteArray findBestChecksum(const QByteArray &checksums);

/// Lower-case hexadecimal SHA-256 of the data; empty for empty data.
TLN_LOWSYNC_EXPORT QByteArray calcSha256(const QByteArray &data);

/// Whether uploads carry a checksum; "PELLION_DISABLE_CHECKSUM_UPLOAD" switches it off.
TLN_LOWSYNC_EXPORT bool uploadChecksumEnabled();

/// Computes the checksum of a file on the global thread pool and reports it on the object's
/// own thread.
class TLN_LOWSYNC_EXPORT ComputeChecksum : public QObject
{
    Q_OBJECT
public:
    explicit ComputeChecksum(QObject *parent = nullptr);
    ~ComputeChecksum() override;

    void setChecksumType(const QByteArray &type);
    [[nodiscard]] QByteArray checksumType() const;

    /// Starts the computation; a computation still running from an earlier start is stopped and
    /// its result is dropped. Emits done() when finished.
    void start(const QString &filePath);

    /// The checksum of the file, computed on the caller's thread; null on failure and when
    /// "PELLION_DISABLE_CHECKSUM_COMPUTATIONS" is set.
    static QByteArray computeNow(const QString &filePath, const QByteArray &checksumType);
    static QByteArray computeNowOnFile(const QString &filePath, const QByteArray &checksumType);

Q_SIGNALS:
    /// Both arguments are empty when the checksum could not be computed.
    void done(const QByteArray &checksumType, const QByteArray &checksum);

private Q_SLOTS:
    void slotCalculationDone();

private:
    QByteArray _checksumType;
    QFutureWatcher<QByteArray> _watcher;
    // Shared with the running task, which must outlive neither the file nor the hash it reads into.
    std::shared_ptr<ChecksumCalculator> _checksumCalculator;
};

/// Checks a file against a checksum header ("type:checksum").
class TLN_LOWSYNC_EXPORT ValidateChecksumHeader : public QObject
{
    Q_OBJECT
public:
    enum FailureReason {
        Success = 0,
        ChecksumHeaderMalformed = 1,
        ChecksumTypeUnknown = 2,
        ChecksumMismatch = 3,
    };
    Q_ENUM(FailureReason)

    explicit ValidateChecksumHeader(QObject *parent = nullptr);

    /// An empty header is nothing to check: validated() is emitted before this returns. A
    /// malformed header emits validationFailed() at once; otherwise the answer follows when the
    /// file's checksum has been computed.
    void start(const QString &filePath, const QByteArray &checksumHeader);

    [[nodiscard]] QByteArray calculatedChecksumType() const { return _calculatedChecksumType; }
    [[nodiscard]] QByteArray calculatedChecksum() const { return _calculatedChecksum; }

Q_SIGNALS:
    void validated(const QByteArray &checksumType, const QByteArray &checksum);
    void validationFailed(const QString &errMsg, const QByteArray &calculatedChecksumType,
        const QByteArray &calculatedChecksum, TLN::ValidateChecksumHeader::FailureReason reason);

private Q_SLOTS:
    void slotChecksumCalculated(const QByteArray &checksumType, const QByteArray &checksum);

private:
    QByteArray _expectedChecksumType;
    QByteArray _expectedChecksum;
    QByteArray _calculatedChecksumType;
    QByteArray _calculatedChecksum;
};

/// The entry point through which discovery computes a local checksum synchronously.
class TLN_LOWSYNC_EXPORT LowSyncChecksumHook : public QObject
{
    Q_OBJECT
public:
    LowSyncChecksumHook();

    /// The header ("type:checksum") of the local file at `path` (UTF-8), of the type named in
    /// `otherChecksumHeader`; null when it has no type or the computation fails. `userData` is
    /// not used.
    static QByteArray hook(const QByteArray &path, const QByteArray &otherChecksumHeader, void *userData);
};

} // namespace TLN
