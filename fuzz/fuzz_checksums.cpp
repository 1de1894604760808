// Checksum headers as servers send them ("OC-Checksum", "checksums" properties).
#include "checksums.h"
#include "fuzzsupport.h"

#include <QEventLoop>
#include <QTemporaryFile>
#include <QTimer>

using namespace TLN;

namespace {
QString *emptyFilePath = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::initialize();
    // Validation checks a header against a file; an empty one keeps the checksum cheap.
    static QTemporaryFile file;
    if (!file.open())
        std::abort();
    emptyFilePath = new QString(file.fileName());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray header = Fuzz::bytes(data, size);

    QByteArray type;
    QByteArray checksum;
    if (parseChecksumHeader(header, &type, &checksum)) {
        // What was parsed must come back out of the header it makes.
        const QByteArray rebuilt = makeChecksumHeader(type, checksum);
        QByteArray type2;
        QByteArray checksum2;
        if (!rebuilt.isEmpty()
            && (!parseChecksumHeader(rebuilt, &type2, &checksum2) || type2 != type || checksum2 != checksum)) {
            std::abort();
        }
    }
    (void)parseChecksumHeaderType(header);

    const QByteArray best = findBestChecksum(header);
    if (!best.isEmpty() && !header.contains(best))
        std::abort();

    ValidateChecksumHeader validator;
    bool answered = false;
    QEventLoop loop;
    QObject::connect(&validator, &ValidateChecksumHeader::validated, [&] {
        answered = true;
        loop.quit();
    });
    QObject::connect(&validator, &ValidateChecksumHeader::validationFailed, [&] {
        answered = true;
        loop.quit();
    });
    validator.start(*emptyFilePath, header);
    // A well-formed header is checked in the background; every header must get an answer.
    if (!answered) {
        QTimer::singleShot(10000, &loop, [] {
            std::fprintf(stderr, "checksum validation never answered\n");
            std::abort();
        });
        loop.exec();
    }
    return 0;
}
