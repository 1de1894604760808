#include "checksumcalculator.h"

#include "checksums.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutexLocker>


namespace TLN {

Q_LOGGING_CATEGORY(lcChecksumCalculator, "corvath.common.checksumcalculator", QtInfoMsg)

namespace {
// Large enough to keep the per-call overhead of the hash low, small enough that a computation
// can be stopped quickly and memory stays bounded whatever the file size.
constexpr qint64 maxChunkSize = 512000;

struct CryptographicAlgorithm
{
    const char *name;
    ChecksumCalculator::AlgorithmType type;
};
constexpr CryptographicAlgorithm cryptographicAlgorithms[] = {
    { checksumTypeMD5, ChecksumCalculator::AlgorithmType::MD5 },
    { checksumTypeSHA1, ChecksumCalculator::AlgorithmType::SHA1 },
    { checksumTypeSHA256, ChecksumCalculator::AlgorithmType::SHA256 },
    { checksumTypeSHA3_256, ChecksumCalculator::AlgorithmType::SHA3_256 },
};
} // namespace

ChecksumCalculator::AlgorithmType ChecksumCalculator::algorithmTypeFromName(const QByteArray &name)
{
    for (const auto &entry : cryptographicAlgorithms) {
        if (name == entry.name) {
            return entry.type;
        }
    }
    return name == checksumTypeAdler32 ? AlgorithmType::Adler32 : AlgorithmType::Undefined;
}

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
    QMutexLocker locker(&_deviceMutex);
    if (_device->isOpen()) {
        _device->close();
    }
}

QByteArray ChecksumCalculator::algorithmName(AlgorithmType type)
{
    for (const auto &entry : cryptographicAlgorithms) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return type == AlgorithmType::Adler32 ? QByteArray(checksumTypeAdler32) : QByteArray();
}

void ChecksumCalculator::initChecksumAlgorithm()
{
    if (_algorithmType == AlgorithmType::Undefined) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to init Checksum Algorithm";
        return;
    }
    _hash = std::make_unique<ContentHash>(algorithmName(_algorithmType));
    _isInitialized = _hash->isValid();
}

bool ChecksumCalculator::addChunk(const QByteArray &chunk, qint64 size)
{
    Q_ASSERT(size <= chunk.size());
    if (!_hash) {
        qCWarning(lcChecksumCalculator) << "_algorithmType is Undefined, impossible to add a chunk!";
        return false;
    }
    _hash->addData(chunk.constData(), size);
    return _hash->isValid();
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
        QMutexLocker locker(&_deviceMutex);
        if (!_device->isOpen() || _device->atEnd()) {
            break;
        }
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
        if (!_device->isOpen() || failed) {
            if (_device->isOpen()) {
                _device->close();
            }
            return result;
        }
    }

    result = _hash->result();

    QMutexLocker locker(&_deviceMutex);
    if (_device->isOpen()) {
        _device->close();
    }
    return result;
}

} // namespace TLN
