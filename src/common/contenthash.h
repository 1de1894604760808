#pragma once

#include "lowsynclib.h"

#include <QByteArray>

#include <memory>

namespace TLN {

/// One running content checksum of a type the sync speaks ("MD5", "SHA1", "SHA256", "SHA3-256",
/// "Adler32", compared byte for byte). The digests are the crypto library's, which uses the
/// processor's hashing instructions where there are any: a whole file goes through them before
/// each upload and after each download, so their speed is the speed of large transfers.
class TLN_LOWSYNC_EXPORT ContentHash
{
public:
    /// An unknown type gives a hash that is not valid(): it adds nothing and has no result.
    explicit ContentHash(const QByteArray &checksumTypeName);
    ~ContentHash();
    ContentHash(const ContentHash &) = delete;
    ContentHash &operator=(const ContentHash &) = delete;

    [[nodiscard]] bool isValid() const { return _valid; }
    /// Starts over, as if nothing had been added.
    void reset();
    void addData(const char *data, qint64 length);
    /// The checksum of what was added, in lower-case hexadecimal; null when not valid.
    [[nodiscard]] QByteArray result() const;

private:
    struct Digest;
    std::unique_ptr<Digest> _digest;
    quint32 _adler = 0;
    bool _adlerType = false;
    bool _valid = false;
};

} // namespace TLN
