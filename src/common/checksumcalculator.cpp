/*
 * Hashes one file in chunks of bounded size and returns the digest as hexadecimal text. The
 * constructor turns the type name into an enum value and prepares the matching hash state, then
 * calculate() opens the file, feeds each chunk through addChunk() and formats the result. The open
 * or closed state of the device, guarded by the mutex, doubles as the stop signal between threads.
 * The hash state is prepared only in the constructor, so one object serves one calculation.
 */
#include "checksumcalculator.h"

#include "checksums.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutexLocker>

#include <zlib.h>

namespace TLN {

Q_LOGGING_CATEGORY(lcChecksumCalculator, "corvath.common.checksumcalculator", QtInfoMsg)

namespace {
// Large enough to keep the per-call overhead of the hash low, small enough that a computation
// can be stopped quickly and memory stays bounded whatever the file size.
constexpr qint64 maxChunkSize = 512000;

// The match is exact, so "sha1" ends as Undefined. That value keeps _isInitialized false, and
// calculate() then returns before it touches the file.
ChecksumCalculator::AlgorithmType algorithmTypeFromName(const QByteArray &name)
{
    using Type = ChecksumCalculator::AlgorithmType;
    if (name == checksumTypeMD5)
        return Type::MD5;
    if (name == checksumTypeSHA1)
        return Type::SHA1;
    if (name == checksumTypeSHA256)
        return Type::SHA256;
    if (name == checksumTypeSHA3_256)
        return Type::SHA3_256;
    if (name == checksumTypeAdler32)
        return Type::Adler32;
    return Type::Undefined;
}

// The default branch stands for SHA3_256. Callers must rule out Undefined and Adler32 first,
// because both would come out as SHA3-256 here.
QCryptographicHash::Algorithm cryptographicAlgorithm(ChecksumCalculator::AlgorithmType type)
{
    using Type = ChecksumCalculator::AlgorithmType;
    switch (type) {
    case Type::MD5:
        return QCryptographicHash::Md5;
    case Type::SHA1:
        return QCryptographicHash::Sha1;
    case Type::SHA256:
        return QCryptographicHash::Sha256;
    default:
        // Qt's Sha3_256 is the standardised SHA-3, not the earlier Keccak submission.
        return QCryptographicHash::Sha3_256;
    }
}
} // namespace

ChecksumCalculator::ChecksumCalculator(const QString &filePath, const QByteArray &checksumTypeName)
    : _device(std::make_unique<QFile>(filePath))
    , _algorithmType(algorithmTypeFromName(checksumTypeName))
{
    initChecksumAlgorithm();
}

ChecksumCalculator::~ChecksumCalculator()
{
    // Closing under the mutex is what tells a running calculate() to stop.
    stop();
}

void ChecksumCalculator::stop()
{
    // calculate() holds this mutex while it reads and hashes a chunk, so the device is closed
    // between two chunks and not during a read.
    QMutexLocker locker(&_deviceMutex);
    if (_device->isOpen()) {
        _device->close();
    }
}

void ChecksumCalculator::initChecksumAlgorithm()
{
    if (_algorithmType == AlgorithmType::Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to init Checksum Algorithm";
        return;
    }
    if (_algorithmType == AlgorithmType::Adler32) {
        // With a null buffer zlib returns the starting value of the sum, which is 1 and not 0. An
        // empty file therefore gives "1".
        _adlerHash = quint32(adler32(0L, Z_NULL, 0));
    } else {
        _cryptographicHash = std::make_unique<QCryptographicHash>(cryptographicAlgorithm(_algorithmType));
    }
    _isInitialized = true;
}

// Only the first `size` bytes count: calculate() reuses one buffer, and after a short read its
// tail still holds bytes of the previous chunk.
bool ChecksumCalculator::addChunk(const QByteArray &chunk, qint64 size)
{
    Q_ASSERT(size <= chunk.size());
    if (_algorithmType == AlgorithmType::Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to add a chunk!";
        return false;
    }
    if (_algorithmType == AlgorithmType::Adler32) {
        _adlerHash = quint32(adler32(_adlerHash, reinterpret_cast<const Bytef *>(chunk.constData()), uInt(size)));
    } else {
        _cryptographicHash->addData(QByteArrayView(chunk.constData(), size));
    }
    return true;
}

QByteArray ChecksumCalculator::calculate()
{
    QByteArray result;
    if (!_isInitialized) {
        return result;
    }

    {
        QMutexLocker locker(&_deviceMutex);
        if (_device->isOpen()) {
            qCWarning(lcChecksumCalculator) << "Device already open. Ignoring.";
        } else if (!_device->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            if (const auto *file = qobject_cast<QFile *>(_device.get())) {
                qCWarning(lcChecksumCalculator) << "Could not open file" << file->fileName()
                                                << "for reading to compute a checksum" << file->errorString();
            } else {
                qCWarning(lcChecksumCalculator) << "Could not open device" << _device.get()
                                                << "for reading to compute a checksum" << _device->errorString();
            }
            return result;
        }
    }

    // One buffer for the whole file: the chunk size bounds the memory, whatever the file size.
    QByteArray buffer;
    bool failed = false;
    for (;;) {
        // The lock is taken anew on each turn, which gives stop() a chance to get in between
        // chunks. The device must therefore be tested again before each read.
        QMutexLocker locker(&_deviceMutex);
        if (!_device->isOpen() || _device->atEnd()) {
            break;
        }
        // A file of 1200000 bytes is read as 512000, 512000 and 176000 bytes.
        const qint64 toRead = std::min(_device->bytesAvailable(), maxChunkSize);
        if (toRead <= 0) {
            break;
        }
        if (buffer.size() < toRead) {
            buffer.resize(toRead);
        }
        const qint64 sizeRead = _device->read(buffer.data(), toRead);
        if (sizeRead < 0) {
            // A checksum of the part read so far would pass for the file's: fail instead.
            qCWarning(lcChecksumCalculator)
                << "Error reading" << _device.get() << "to compute a checksum" << _device->errorString();
            failed = true;
            break;
        }
        // A read that delivers nothing counts as the end of the data; without this exit the loop
        // could spin without progress.
        if (sizeRead == 0) {
            break;
        }
        if (!addChunk(buffer, sizeRead)) {
            failed = true;
            break;
        }
    }

    {
        QMutexLocker locker(&_deviceMutex);
        // A stop and the end of the file both leave the loop by a plain break. Only the closed
        // device tells them apart, so this test has to come before a result is formed from what
        // may be half a file.
        if (!_device->isOpen() || failed) {
            if (_device->isOpen()) {
                _device->close();
            }
            return result;
        }
    }

    if (_algorithmType == AlgorithmType::Adler32) {
        // The number is not padded with zeros: a sum of 1 gives "1", not "00000001". Checksums are
        // compared as text, so a change of width would break matches.
        result = QByteArray::number(_adlerHash, 16);
    } else {
        result = _cryptographicHash->result().toHex();
    }

    QMutexLocker locker(&_deviceMutex);
    // stop() may have closed the device since the last test. The whole file is hashed by then, so
    // the result is still returned.
    if (_device->isOpen()) {
        _device->close();
    }
    return result;
}

} // namespace TLN
