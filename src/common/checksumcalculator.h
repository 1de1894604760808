#pragma once

#include "lowsynclib.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QIODevice>
#include <QMutex>
#include <QString>

#include <memory>

namespace TLN {

/// The checksum of one file, read in bounded chunks.
///
/// calculate() may run on a worker thread while another thread calls stop(): the device is
/// guarded by a mutex, and a closed device ends the computation at the next chunk with a null
/// result.
class TLN_LOWSYNC_EXPORT ChecksumCalculator
{
public:
    enum class AlgorithmType {
        Undefined = -1,
        MD5 = 0,
        SHA1 = 1,
        SHA256 = 2,
        SHA3_256 = 3,
        Adler32 = 4,
    };

    /// `checksumTypeName` is compared byte for byte ("SHA1", not "sha1"); an unknown name gives a
    /// calculator whose calculate() always fails.
    ChecksumCalculator(const QString &filePath, const QByteArray &checksumTypeName);
    ~ChecksumCalculator();
    ChecksumCalculator(const ChecksumCalculator &) = delete;
    ChecksumCalculator &operator=(const ChecksumCalculator &) = delete;

    /// The checksum in lower-case hexadecimal; a null array when the type is unknown, the file
    /// cannot be read or the computation was stopped.
    [[nodiscard]] QByteArray calculate();

    /// Closes the device, so that a calculate() running on another thread gives up.
    void stop();

private:
    bool addChunk(const QByteArray &chunk, qint64 size);
    void initChecksumAlgorithm();

    std::unique_ptr<QIODevice> _device;
    std::unique_ptr<QCryptographicHash> _cryptographicHash; // none for Adler-32 and an unknown type
    quint32 _adlerHash = 0;
    bool _isInitialized = false;
    AlgorithmType _algorithmType = AlgorithmType::Undefined;
    QMutex _deviceMutex;
};

} // namespace TLN
