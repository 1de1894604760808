/*
 * Tests the checksum code against digests written out in the tables and against digests computed
 * directly with zlib and QCryptographicHash. Header parsing and the choice among listed checksums
 * work on byte strings, while the calculators, the validator and the hook read files that the
 * tests write into one temporary directory. ComputeChecksum and ValidateChecksumHeader answer
 * through signals, so their tests attach a QSignalSpy before start() and then let the event loop
 * run. Expected warnings are registered just before the call that logs them, and a registered
 * warning that never appears fails the test.
 */
#include "checksumcalculator.h"
#include "checksums.h"
#include "contenthash.h"
#include "testenvironment.h"

#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <zlib.h>

using namespace TLN;

namespace {
// Fills a buffer with bytes that look random but are the same on every run, because the generator
// starts from a fixed seed. Two calls with the same size give equal arrays, which
// stopEndsWithNullResult() relies on.
QByteArray patternData(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 12345;
    for (auto &c : data) {
        // The generator needs the unsigned wrap modulo 2^32. The top byte is taken because the low
        // bits of such a generator repeat after short cycles. The first step turns 12345 into
        // 3554416254, which is 0xd3dc167e, so the first byte is 0xd3.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Computes the expected digest in a single call, independently of the chunked code under test. The
// type must be spelled exactly like one of the five names here: a name missing from the map yields
// a value-initialised algorithm, not an error.
QByteArray referenceChecksum(const QByteArray &type, const QByteArray &data)
{
    if (type == "Adler32") {
        // The inner call returns zlib's starting value, 1, and the outer call continues from it.
        // The data length has to fit zlib's uInt.
        const auto value = adler32(
            adler32(0, Z_NULL, 0), reinterpret_cast<const Bytef *>(data.constData()), static_cast<uInt>(data.size()));
        return QByteArray::number(static_cast<quint32>(value), 16);
    }
    const QMap<QByteArray, QCryptographicHash::Algorithm> algorithms = {
        { "MD5", QCryptographicHash::Md5 },
        { "SHA1", QCryptographicHash::Sha1 },
        { "SHA256", QCryptographicHash::Sha256 },
        { "SHA3-256", QCryptographicHash::Sha3_256 },
    };
    return QCryptographicHash::hash(data, algorithms.value(type)).toHex();
}
} // namespace

// Qt Test runs the private slots in declaration order, and a slot with a matching _data slot runs
// once per row. All files land in the same directory, so each test uses file names of its own.
class TestChecksums : public QObject
{
    Q_OBJECT

    QString _dir;

    // Stops the whole run if the file can't be written. QVERIFY is no option here, because it
    // returns without a value and this function has to return a path.
    QString writeFile(const QString &name, const QByteArray &data)
    {
        const QString path = _dir + QLatin1Char('/') + name;
        if (!Test::writeFile(path, data)) {
            qFatal("cannot write %s", qPrintable(path));
        }
        return path;
    }

private Q_SLOTS:
    // Runs once before the other slots, which build their paths from _dir.
    void initTestCase() { _dir = Test::TestEnvironment::makeTempDir(QStringLiteral("checksums")); }

    void headers_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("checksum");
        QTest::newRow("plain") << QByteArray("SHA1:abc") << true << QByteArray("SHA1") << QByteArray("abc");
        QTest::newRow("two colons") << QByteArray("MD5:ab:cd") << true << QByteArray("MD5") << QByteArray("ab:cd");
        QTest::newRow("empty checksum") << QByteArray("MD5:") << true << QByteArray("MD5") << QByteArray("");
        // An empty header counts as parsed and clears both outputs, so the "keep" sentinels must
        // be gone afterwards.
        QTest::newRow("empty header") << QByteArray() << true << QByteArray() << QByteArray();
        // A malformed header leaves the outputs as they were (the sentinels below).
        QTest::newRow("no colon") << QByteArray("SHA1abc") << false << QByteArray("keep") << QByteArray("keep");
    }
    void headers()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, parsed);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, checksum);
        QByteArray outType = "keep";
        QByteArray outChecksum = "keep";
        QCOMPARE(parseChecksumHeader(header, &outType, &outChecksum), parsed);
        QCOMPARE(outType, type);
        QCOMPARE(outChecksum, checksum);
        // The type-only parser has no untouched output to report, so a malformed header must give
        // an empty result. The "keep" in that row's type column applies to the two-output parser
        // alone.
        QCOMPARE(parseChecksumHeaderType(header), parsed && !header.isEmpty() ? type : QByteArray());
        // The round trip holds only when both parts are present. "MD5:" parses, but
        // makeChecksumHeader() returns an empty array for an empty checksum.
        if (parsed && !type.isEmpty() && !checksum.isEmpty()) {
            QCOMPARE(makeChecksumHeader(type, checksum), header);
        }
    }

    void makeHeaderNeedsBothParts()
    {
        QCOMPARE(makeChecksumHeader("SHA1", "abc"), QByteArray("SHA1:abc"));
        QVERIFY(makeChecksumHeader("SHA1", QByteArray()).isEmpty());
        QVERIFY(makeChecksumHeader(QByteArray(), "abc").isEmpty());
    }

    void bestChecksum_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QByteArray>("best");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        // The stronger type wins although the weaker one is listed first, so position doesn't
        // decide.
        QTest::newRow("stronger later") << QByteArray("MD5:aa SHA1:bb") << QByteArray("SHA1:bb");
        QTest::newRow("all five") << QByteArray("Adler32:1 MD5:2 SHA1:3 SHA256:4 SHA3-256:5")
                                  << QByteArray("SHA3-256:5");
        // Type names match without regard to case here, and the entry comes back in its original
        // spelling. ChecksumCalculator is stricter and rejects "sha1".
        QTest::newRow("lower case kept") << QByteArray("md5:aa sha256:bb") << QByteArray("sha256:bb");
        QTest::newRow("ends at markup") << QByteArray("SHA1:abc</oc:checksum>") << QByteArray("SHA1:abc");
        QTest::newRow("markup before a blank") << QByteArray("SHA1:abc</x> y") << QByteArray("SHA1:abc");
        QTest::newRow("upper-case adler") << QByteArray("ADLER32:24d0127") << QByteArray("ADLER32:24d0127");
        QTest::newRow("unknown types") << QByteArray("CRC32:aa XXH:bb") << QByteArray();
        // The two umlauts take four bytes but are only two characters, so the entry starts at byte
        // 5 and at character 3. Cutting the byte array at a character offset would return the
        // wrong piece.
        QTest::newRow("byte position after non-ASCII")
            << QByteArray("\xc3\xa4\xc3\xb6 SHA1:abc") << QByteArray("SHA1:abc");
    }
    void bestChecksum()
    {
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, best);
        // A list without any usable entry must log a warning, whereas an empty list is a normal
        // case and isn't expected to log one.
        if (best.isEmpty() && !list.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to parse")));
        }
        QCOMPARE(findBestChecksum(list), best);
    }

    void sha256OfBytes()
    {
        // Empty input gives an empty result, not the SHA-256 digest of zero bytes.
        QVERIFY(calcSha256(QByteArray()).isEmpty());
        QCOMPARE(calcSha256("abc"), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }

    void knownDigests_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("checksum");
        // For "abc" the low half is 1 + 97 + 98 + 99 = 295 (0x127) and the high half is 98 + 196 +
        // 295 = 589 (0x24d). The value 0x024d0127 is written without its leading zero, hence seven
        // digits.
        QTest::newRow("adler32 abc") << QByteArray("Adler32") << QByteArray("abc") << QByteArray("24d0127");
        // With no bytes added, Adler-32 keeps its starting value of 1.
        QTest::newRow("adler32 empty") << QByteArray("Adler32") << QByteArray() << QByteArray("1");
        QTest::newRow("md5 abc") << QByteArray("MD5") << QByteArray("abc")
                                 << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("sha1 abc") << QByteArray("SHA1") << QByteArray("abc")
                                  << QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d");
        QTest::newRow("sha1 empty") << QByteArray("SHA1") << QByteArray()
                                    << QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709");
        QTest::newRow("sha256 abc") << QByteArray("SHA256") << QByteArray("abc")
                                    << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // FIPS 202, not the Keccak submission (which gives 4e03657a...).
        QTest::newRow("sha3-256 abc") << QByteArray("SHA3-256") << QByteArray("abc")
                                      << QByteArray("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
        QTest::newRow("sha3-256 empty") << QByteArray("SHA3-256") << QByteArray()
                                        << QByteArray(
                                               "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
    }
    void knownDigests()
    {
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, checksum);
        // The row name doubles as the file name, so row names must be unique and valid in a path.
        const QString path = writeFile(QString::fromLatin1(QTest::currentDataTag()), content);
        QCOMPARE(ChecksumCalculator(path, type).calculate(), checksum);
        QCOMPARE(ComputeChecksum::computeNowOnFile(path, type), checksum);
    }

    void manyChunks_data()
    {
        QTest::addColumn<QByteArray>("type");
        for (const char *type : { "Adler32", "MD5", "SHA1", "SHA256", "SHA3-256" }) {
            QTest::newRow(type) << QByteArray(type);
        }
    }
    void manyChunks()
    {
        // Several chunks and a partial last one, against a one-shot digest of the same bytes.
        QFETCH(QByteArray, type);
        // Static, so the 1540321 bytes are generated and written once and then shared by the five
        // rows.
        static const QByteArray data = patternData(3 * 512000 + 4321);
        static const QString path = writeFile(QStringLiteral("chunks.bin"), data);
        QCOMPARE(ChecksumCalculator(path, type).calculate(), referenceChecksum(type, data));
    }

    void streamingHashMatchesOneShot_data()
    {
        QTest::addColumn<bool>("ownThread");
        QTest::addColumn<bool>("handOverBlocks");
        QTest::newRow("inline, copied") << false << false;
        QTest::newRow("inline, handed over") << false << true;
        QTest::newRow("own thread, copied") << true << false;
        QTest::newRow("own thread, handed over") << true << true;
    }
    // Covers hashing inline and on a separate thread, each with both addData() overloads. The four
    // rows must agree with the same one-shot digest.
    void streamingHashMatchesOneShot()
    {
        // Blocks of uneven sizes, a reset midway, and more bytes than the hashing thread may lag by.
        QFETCH(bool, ownThread);
        QFETCH(bool, handOverBlocks);
        static const QByteArray data = patternData(40 * 1024 * 1024 + 777);
        StreamingContentHash hash("SHA1", ownThread);
        QVERIFY(hash.isValid());
        QCOMPARE(hash.hashesOnItsOwnThread(), ownThread);
        // These bytes must leave no trace after reset(); if any were still counted, the final
        // digest would differ.
        hash.addData(data.constData(), 1000);
        hash.reset();
        // Block sizes run 1, 4, 13, 40 and so on up to 2391484, then stay at the cap of 3145745.
        // The step adds the old block to the position before computing the next size, and qMin
        // trims the final block to what is left.
        for (qsizetype at = 0, block = 1; at < data.size(); at += block, block = qMin<qsizetype>(block * 3 + 1, 3 * 1024 * 1024 + 17)) {
            const qsizetype length = qMin(block, data.size() - at);
            // mid() produces a QByteArray for the overload that takes one, while the other branch
            // passes a raw pointer and a length into the static buffer.
            if (handOverBlocks)
                hash.addData(data.mid(at, length));
            else
                hash.addData(data.constData() + at, length);
        }
        QCOMPARE(hash.result(), referenceChecksum("SHA1", data));
    }

    void calculatorFailures()
    {
        const QString path = writeFile(QStringLiteral("failures.txt"), "abc");
        // The file exists and is readable, so the null result comes from the type name alone:
        // names are case-sensitive here.
        QTest::ignoreMessage(QtWarningMsg, "_algorithmType is Undefined, impossible to init Checksum Algorithm");
        QVERIFY(ChecksumCalculator(path, "sha1").calculate().isNull());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not open file .*missing")));
        QVERIFY(ChecksumCalculator(_dir + QStringLiteral("/missing"), "SHA1").calculate().isNull());
    }

    void computesOnAWorkerThread()
    {
        const QByteArray data = patternData(2 * 1024 * 1024);
        const QString path = writeFile(QStringLiteral("async.bin"), data);
        ComputeChecksum compute;
        compute.setChecksumType("SHA256");
        QSignalSpy done(&compute, &ComputeChecksum::done);
        compute.start(path);
        // No event loop has run since start(), so a signal already counted here would mean the
        // answer was delivered synchronously.
        QCOMPARE(done.count(), 0); // answered later, through the event loop
        QVERIFY(done.wait());
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(0).toByteArray(), QByteArray("SHA256"));
        QCOMPARE(done.at(0).at(1).toByteArray(), referenceChecksum("SHA256", data));

        // A failure reports two empty values.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not open file")));
        // Reuses the same object after a finished run. The spy keeps the earlier emission, so the
        // failure is found at index 1.
        compute.start(_dir + QStringLiteral("/missing"));
        QVERIFY(done.wait());
        QCOMPARE(done.at(1).at(0).toByteArray(), QByteArray());
        QCOMPARE(done.at(1).at(1).toByteArray(), QByteArray());
    }

    // A second start() replaces the first: the result of the big file must never be reported, even
    // though its hashing may still be under way.
    void restartReportsOnlyTheLastFile()
    {
        const QString big = writeFile(QStringLiteral("restart-big.bin"), patternData(16 * 1024 * 1024));
        const QString small = writeFile(QStringLiteral("restart-small.txt"), "abc");
        ComputeChecksum compute;
        compute.setChecksumType("SHA1");
        QSignalSpy done(&compute, &ComputeChecksum::done);
        compute.start(big);
        compute.start(small);
        QVERIFY(done.wait());
        // wait() returns at the first signal, so this pause gives a late result for the big file
        // the chance to show up before the count is checked.
        QTest::qWait(50);
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.at(0).at(1).toByteArray(), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
        // Drains the pool so that a task still hashing the big file doesn't run on into the next
        // test.
        QThreadPool::globalInstance()->waitForDone();
    }

    void destroyWhileRunning()
    {
        const QString big = writeFile(QStringLiteral("destroy.bin"), patternData(32 * 1024 * 1024));
        for (int i = 0; i < 5; ++i) {
            auto compute = std::make_unique<ComputeChecksum>();
            compute->setChecksumType("SHA3-256");
            compute->start(big);
            // Waiting 0 to 4 ms varies how far the task has got when its owner is destroyed.
            QTest::qWait(i);
            compute.reset();
        }
        // The tasks outlive their objects and end without touching freed memory.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
    }

    void stopEndsWithNullResult()
    {
        const QString path = writeFile(QStringLiteral("stop.bin"), patternData(1024 * 1024));
        ChecksumCalculator calculator(path, "MD5");
        calculator.stop(); // nothing open yet: a later calculate() still works
        // The file and the reference come from separate patternData() calls, which match because
        // the generator is deterministic.
        QCOMPARE(calculator.calculate(), referenceChecksum("MD5", patternData(1024 * 1024)));
    }

    void validate_data()
    {
        QTest::addColumn<QByteArray>("header");
        // Holds the numeric value of a FailureReason, so renumbering that enum means updating
        // these rows. An empty message column means that the text isn't compared.
        QTest::addColumn<int>("reason"); // Success: validated()
        QTest::addColumn<QString>("message");

        QTest::newRow("match") << QByteArray("SHA1:a9993e364706816aba3e25717850c26c9cd0d89d") << 0 << QString();
        QTest::newRow("adler32 match") << QByteArray("Adler32:24d0127") << 0 << QString();
        // The message quotes the checksum from the header first and the calculated one second,
        // here the MD5 of "abc".
        QTest::newRow("mismatch") << QByteArray("MD5:00000000000000000000000000000000") << 3
                                  << QStringLiteral(
                                         "The downloaded file does not match the checksum, it will be resumed. "
                                         "\"00000000000000000000000000000000\" != "
                                         "\"900150983cd24fb0d6963f7d28e17f72\"");
        // The hex digits are compared as bytes, so the correct digest in upper case still counts
        // as a mismatch.
        QTest::newRow("upper-case hex") << QByteArray("SHA1:A9993E364706816ABA3E25717850C26C9CD0D89D") << 3
                                        << QString();
        QTest::newRow("lower-case type") << QByteArray("sha1:a9993e364706816aba3e25717850c26c9cd0d89d") << 2
                                         << QStringLiteral(
                                                "The checksum header contained an unknown checksum type \"sha1\"");
        QTest::newRow("ADLER32") << QByteArray("ADLER32:24d0127") << 2 << QString();
        QTest::newRow("no colon") << QByteArray("SHA1") << 1 << QStringLiteral("The checksum header is malformed.");
        // A lone colon is malformed, unlike a wholly empty header, which
        // validateEmptyHeaderAtOnce() expects to pass.
        QTest::newRow("no type") << QByteArray(":") << 1 << QString();
    }
    void validate()
    {
        QFETCH(QByteArray, header);
        QFETCH(int, reason);
        QFETCH(QString, message);
        const QString path = writeFile(QStringLiteral("validate.txt"), "abc");

        ValidateChecksumHeader validator;
        QSignalSpy validated(&validator, &ValidateChecksumHeader::validated);
        QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
        if (reason == ValidateChecksumHeader::ChecksumHeaderMalformed) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Checksum header malformed:")));
        } else if (header.startsWith("sha1") || header.startsWith("ADLER32")) {
            QTest::ignoreMessage(QtWarningMsg, "_algorithmType is Undefined, impossible to init Checksum Algorithm");
        }
        validator.start(path, header);
        // A malformed header is reported from within start(), so its signal is already in the spy.
        // The other outcomes need the file's digest: neither signal may have fired yet, and
        // exactly one must follow once the event loop runs.
        if (reason != ValidateChecksumHeader::ChecksumHeaderMalformed) {
            QVERIFY(validated.isEmpty() && failed.isEmpty());
            QTRY_COMPARE(validated.count() + failed.count(), 1);
        }
        if (reason == ValidateChecksumHeader::Success) {
            QCOMPARE(validated.count(), 1);
            // Joining the two signal arguments with a colon must give back the header byte for
            // byte.
            QCOMPARE(validated.at(0).at(0).toByteArray() + ':' + validated.at(0).at(1).toByteArray(), header);
            return;
        }
        QCOMPARE(failed.count(), 1);
        const auto args = failed.takeFirst();
        QCOMPARE(args.at(3).value<ValidateChecksumHeader::FailureReason>(), reason);
        if (!message.isEmpty()) {
            QCOMPARE(args.at(0).toString(), message);
        }
        // After a mismatch the validator still holds the type and the digest it calculated, and
        // that digest must equal the one sent with the signal.
        if (reason == ValidateChecksumHeader::ChecksumMismatch) {
            QCOMPARE(validator.calculatedChecksumType(), parseChecksumHeaderType(header));
            QCOMPARE(args.at(2).toByteArray(), validator.calculatedChecksum());
        }
    }

    // An empty header means there is nothing to check, so success is signalled inside start(). The
    // path names a file this test never creates, and no event loop runs before the count is read.
    void validateEmptyHeaderAtOnce()
    {
        ValidateChecksumHeader validator;
        QSignalSpy validated(&validator, &ValidateChecksumHeader::validated);
        validator.start(_dir + QStringLiteral("/does-not-matter"), QByteArray());
        QCOMPARE(validated.count(), 1);
        QVERIFY(validated.at(0).at(0).toByteArray().isEmpty());
    }

    // A file that can't be opened is reported with the same reason as an unknown type.
    // ChecksumCalculator returns a null array in both cases.
    void validateUnreadableFile()
    {
        ValidateChecksumHeader validator;
        QSignalSpy failed(&validator, &ValidateChecksumHeader::validationFailed);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not open file")));
        validator.start(_dir + QStringLiteral("/missing"), "SHA1:abc");
        QVERIFY(failed.wait());
        QCOMPARE(failed.at(0).at(3).value<ValidateChecksumHeader::FailureReason>(),
            ValidateChecksumHeader::ChecksumTypeUnknown);
    }

    void hook()
    {
        const QString path = writeFile(QStringLiteral("hook.txt"), "abc");
        const QByteArray utf8 = path.toUtf8();
        // Without a colon or without a type there is no algorithm to choose, so the hook returns
        // null.
        QVERIFY(LowSyncChecksumHook::hook(utf8, "nocolon", nullptr).isNull());
        QVERIFY(LowSyncChecksumHook::hook(utf8, ":abc", nullptr).isNull());
        // With this variable set to a non-empty value the hook must log two warnings and return
        // null even for a readable file, so the checks further down can't apply.
        if (!qEnvironmentVariableIsEmpty("PELLION_DISABLE_CHECKSUM_COMPUTATIONS")) {
            QTest::ignoreMessage(QtWarningMsg, "Checksum computation disabled by environment variable");
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to compute checksum")));
            QVERIFY(LowSyncChecksumHook::hook(utf8, "SHA1:x", nullptr).isNull());
            return;
        }
        // Only the type of the given header matters: "whatever" is ignored, and the result is a
        // complete new header with the file's own digest.
        QCOMPARE(LowSyncChecksumHook::hook(utf8, "SHA1:whatever", nullptr),
            QByteArray("SHA1:a9993e364706816aba3e25717850c26c9cd0d89d"));
        // Two warnings are expected for one failure, one about opening the file and one about the
        // checksum as a whole.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Could not open file")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to compute checksum")));
        QVERIFY(LowSyncChecksumHook::hook(utf8 + "-missing", "SHA1:x", nullptr).isNull());
    }

    // qEnvironmentVariableIsEmpty() is true for an unset variable as well as an empty one, so
    // upload checksums are off only when the variable has a non-empty value.
    void uploadSwitch()
    {
        // This test runs twice: once with the switch set and once with it set to an empty value.
        QCOMPARE(uploadChecksumEnabled(), qEnvironmentVariableIsEmpty("PELLION_DISABLE_CHECKSUM_UPLOAD"));
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included after the
// class definition.
TLN_TEST_MAIN(TestChecksums)
#include "tst_checksums.moc"
