/*
 * Checks the registry calls against their store files, one for the user root and one for the
 * machine root, both kept under the private test home. Each test starts without store files and
 * goes through the static calls, while some also read or replace a file directly to play another
 * process. The concurrency tests write from several threads and from child processes; a child is
 * this same program, started with an environment variable that makes it write its values and exit
 * before main() runs.
 */
#include "platform/registry.h"
#include "testenvironment.h"

#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QtTest>

#include <cstdlib>

using namespace TLN::Platform;

namespace {

// Started as a child by testConcurrentProcessesLoseNothing: writes its values and exits
// before the test framework starts. It inherits the parent's private HOME and XDG folders.
const bool childWriterRan = [] {
    // This runs while the program's static objects are set up. In a normal run the variable is not
    // set, and the function returns at once so that the tests can start.
    const QByteArray id = qgetenv("TLN_REGISTRY_CHILD_WRITER");
    if (id.isEmpty())
        return false;
    // Child 2 writes p2_0 to p2_19. The id in the name keeps the children's values apart, so every
    // value must still be there at the end.
    for (int i = 0; i < 20; ++i) {
        if (!Registry::writeValue(RegistryRoot::CurrentUser, QStringLiteral("P"),
                QStringLiteral("p%1_%2").arg(QString::fromLatin1(id)).arg(i), RegistryValue::dword(quint32(i))))
            std::_Exit(1);
    }
    // _Exit() ends the process here without running destructors or exit handlers, so a child never
    // reaches the tests and cannot start children of its own.
    std::_Exit(0);
}();

} // namespace

// Both types are used as columns of test data, and addColumn() and QFETCH need them known to the
// meta-type system.
Q_DECLARE_METATYPE(TLN::Platform::RegistryRoot)
Q_DECLARE_METATYPE(TLN::Platform::RegistryValue)

class TestRegistry : public QObject
{
    Q_OBJECT

    void clearStores()
    {
        // The results are not checked, because a store that was never written has no file to
        // remove.
        QFile::remove(Registry::storePath(RegistryRoot::CurrentUser));
        QFile::remove(Registry::storePath(RegistryRoot::LocalMachine));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The machine store is moved to a temporary folder before any test touches it.
        qputenv(
            "TLN_MACHINE_REGISTRY_DIR", TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("machine")).toUtf8());
        // Both stores must lie in the test home, because init() deletes them. A failure here ends
        // the run before init() is first called.
        QVERIFY(Registry::storePath(RegistryRoot::CurrentUser).startsWith(TLN::Test::TestEnvironment::home()));
        QVERIFY(Registry::storePath(RegistryRoot::LocalMachine).startsWith(TLN::Test::TestEnvironment::home()));
    }
    // Runs before each test function and each data row, so no row sees keys left by another.
    void init() { clearStores(); }

    void testValueRoundTrip_data()
    {
        QTest::addColumn<RegistryRoot>("root");
        QTest::addColumn<RegistryValue>("value");
        // Nine values for each of two roots make 18 rows.
        for (auto root : { RegistryRoot::CurrentUser, RegistryRoot::LocalMachine }) {
            const char *r = root == RegistryRoot::CurrentUser ? "user" : "machine";
            QTest::addRow("%s string", r)
                << root << RegistryValue::string(QStringLiteral("C:\\Program Files\\Tolvane"));
            QTest::addRow("%s empty string", r) << root << RegistryValue::string(QString());
            QTest::addRow("%s unicode string", r)
                << root << RegistryValue::string(QStringLiteral("Grüße \u4e2d\u6587"));
            QTest::addRow("%s expand string", r)
                << root << RegistryValue { RegistryValueType::ExpandString, QStringLiteral("%APPDATA%\\x") };
            // The largest 32-bit value must come back as unsigned and not as -1.
            QTest::addRow("%s dword", r) << root << RegistryValue::dword(0xFFFFFFFFu);
            QTest::addRow("%s dword zero", r) << root << RegistryValue::dword(0);
            // 2^64 - 1 has no exact form as a double, so it would come back changed if it were
            // stored as a floating-point number.
            QTest::addRow("%s qword", r) << root
                                         << RegistryValue { RegistryValueType::QWord,
                                                QVariant::fromValue(quint64(0xFFFFFFFFFFFFFFFFull)) };
            // The length is given because the data begins with a zero byte, which would otherwise
            // end it at once. The six bytes are four escapes, a space and an x.
            QTest::addRow("%s binary", r) << root << RegistryValue::binary(QByteArray("\x00\x01\xff\x80 x", 6));
            // The empty string in the middle must survive, so the list still has three entries
            // after reading.
            QTest::addRow("%s multi string", r)
                << root << RegistryValue { RegistryValueType::MultiString, QStringList { "a", "", "b c" } };
        }
    }
    void testValueRoundTrip()
    {
        QFETCH(RegistryRoot, root);
        QFETCH(RegistryValue, value);
        const QString key = QStringLiteral("Software\\Brannock\\Tolvane");
        QVERIFY(!Registry::keyExists(root, key));
        QVERIFY(Registry::writeValue(root, key, QStringLiteral("Value"), value));
        QVERIFY(Registry::keyExists(root, key));
        QVERIFY(Registry::keyExists(root, QStringLiteral("software\\BRANNOCK"))); // parents exist, any case

        // Every call reads the store anew, so this is what another process would see.
        auto read = Registry::readValue(root, QStringLiteral("SOFTWARE\\brannock\\tolvane\\"), QStringLiteral("value"));
        QVERIFY(read);
        // The data alone would not tell a string from an expand string, so the type is compared as
        // well.
        QCOMPARE(read->type, value.type);
        QCOMPARE(read->data, value.data);

        // The other root is a separate store.
        const auto other = root == RegistryRoot::CurrentUser ? RegistryRoot::LocalMachine : RegistryRoot::CurrentUser;
        QVERIFY(!Registry::keyExists(other, key));
        QCOMPARE(Registry::readValue(other, key, QStringLiteral("Value")).error().code, RegistryError::NotFound);

        QVERIFY(Registry::deleteValue(root, key, QStringLiteral("VALUE")));
        QCOMPARE(Registry::readValue(root, key, QStringLiteral("Value")).error().code, RegistryError::NotFound);
        // Deleting the last value leaves the key itself in place.
        QVERIFY(Registry::keyExists(root, key));
    }

    void testSeesWhatAnotherWriterStored()
    {
        QVERIFY(Registry::writeValue(
            RegistryRoot::CurrentUser, QStringLiteral("A"), QStringLiteral("n"), RegistryValue::dword(7)));
        // The store file is what another process reads: check it by content, not by our cache.
        QFile file(Registry::storePath(RegistryRoot::CurrentUser));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\"n\""));
        file.close();

        // Replace the file behind our back, as a concurrent writer would.
        const QByteArray other = R"({"format":1,"root":{"keys":{"A":{"values":{"n":{"type":4,"data":8}}}}}})";
        QVERIFY(TLN::Test::writeFile(Registry::storePath(RegistryRoot::CurrentUser), other));
        // The file now holds 8. An answer of 7 would mean that the earlier contents were used and
        // not the replaced file.
        QCOMPARE(
            Registry::readValue(RegistryRoot::CurrentUser, QStringLiteral("A"), QStringLiteral("n"))->data.toUInt(),
            8u);
    }

    void testDefaultValueAndOverwrite()
    {
        const auto root = RegistryRoot::CurrentUser;
        // An empty name stands for the key's default value, which is stored beside the named ones.
        QVERIFY(Registry::writeValue(
            root, QStringLiteral("K"), QString(), RegistryValue::string(QStringLiteral("default"))));
        QVERIFY(Registry::writeValue(
            root, QStringLiteral("K"), QStringLiteral("x"), RegistryValue::string(QStringLiteral("s"))));
        // "X" meets the existing "x": the value is overwritten and its type changes from string to
        // dword, but no second name appears.
        QVERIFY(Registry::writeValue(root, QStringLiteral("K"), QStringLiteral("X"), RegistryValue::dword(3)));
        QCOMPARE(Registry::readValue(root, QStringLiteral("K"), QString())->data.toString(), QStringLiteral("default"));
        const auto x = Registry::readValue(root, QStringLiteral("K"), QStringLiteral("x"));
        QCOMPARE(x->type, RegistryValueType::DWord);
        QCOMPARE(x->data.toUInt(), 3u);
        // Names keep the case they were created with.
        QCOMPARE(*Registry::valueNames(root, QStringLiteral("K")), (QStringList { QString(), QStringLiteral("x") }));
    }

    void testWalkAndDeleteTree()
    {
        const auto root = RegistryRoot::LocalMachine;
        const QString base = QStringLiteral("Software\\Manager");
        // Only the Deep keys are written to, so the three keys above them come into being on the
        // way. Their names mix upper and lower case, and one has punctuation in it.
        for (const char *name : { "beta", "Alpha", "gamma!{1}" })
            QVERIFY(
                Registry::writeValue(root, base + QLatin1Char('\\') + QLatin1String(name) + QStringLiteral("\\Deep"),
                    QStringLiteral("v"), RegistryValue::dword(1)));
        QVERIFY(Registry::writeValue(root, base, QStringLiteral("b"), RegistryValue::dword(1)));
        QVERIFY(Registry::writeValue(root, base, QStringLiteral("A"), RegistryValue::dword(1)));
        QVERIFY(Registry::createKey(root, base + QStringLiteral("\\Empty")));

        // Names are listed in order without regard to case. Plain character order would put
        // "Empty" before "beta".
        QCOMPARE(*Registry::subKeys(root, base), (QStringList { "Alpha", "beta", "Empty", "gamma!{1}" }));
        // "b" was written first, so this is sorted order and not order of creation.
        QCOMPARE(*Registry::valueNames(root, base), (QStringList { "A", "b" }));
        // A key without subkeys gives an empty list, while a missing key gives NotFound.
        QCOMPARE(*Registry::subKeys(root, base + QStringLiteral("\\Empty")), QStringList());
        QCOMPARE(Registry::subKeys(root, QStringLiteral("Missing")).error().code, RegistryError::NotFound);
        QCOMPARE(Registry::valueNames(root, QStringLiteral("Missing")).error().code, RegistryError::NotFound);

        // The key is found in any case and goes together with everything below it.
        QVERIFY(Registry::deleteKeyTree(root, base + QStringLiteral("\\BETA")));
        QVERIFY(!Registry::keyExists(root, base + QStringLiteral("\\beta\\Deep")));
        QCOMPARE(*Registry::subKeys(root, base), (QStringList { "Alpha", "Empty", "gamma!{1}" }));

        QCOMPARE(Registry::deleteKeyTree(root, base + QStringLiteral("\\beta")).error().code, RegistryError::NotFound);
        QCOMPARE(Registry::deleteValue(root, base, QStringLiteral("zz")).error().code, RegistryError::NotFound);
        QCOMPARE(Registry::deleteValue(root, QStringLiteral("Nope"), QStringLiteral("zz")).error().code,
            RegistryError::NotFound);
        // A lone backslash names the root itself, which cannot be deleted.
        QCOMPARE(Registry::deleteKeyTree(root, QStringLiteral("\\")).error().code, RegistryError::InvalidArgument);

        QVERIFY(Registry::deleteKeyTree(root, QStringLiteral("Software")));
        // An empty path lists the root, which is still there but has no keys left.
        QCOMPARE(*Registry::subKeys(root, QString()), QStringList());
    }

    void testDamagedStoreIsKept()
    {
        const QString path = Registry::storePath(RegistryRoot::CurrentUser);
        // The JSON breaks off in the middle, as after an incomplete write.
        const QByteArray damaged = "{\"format\":1,\"root\":{\"keys\":{\"A\":";
        QVERIFY(TLN::Test::writeFile(path, damaged));
        // This has to come before the call that logs the warning. The test also fails if the
        // warning never appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is damaged"));
        QCOMPARE(Registry::writeValue(
                     RegistryRoot::CurrentUser, QStringLiteral("A"), QStringLiteral("x"), RegistryValue::dword(1))
                     .error()
                     .code,
            RegistryError::Corrupt);
        // The write was refused, and the damaged file keeps its bytes, so its contents can still
        // be looked at or rescued.
        QCOMPARE(TLN::Test::readFile(path), damaged);
    }

    void testInvalidValue()
    {
        const RegistryValue bad { RegistryValueType::DWord, QStringLiteral("not a number") };
        QCOMPARE(
            Registry::writeValue(RegistryRoot::CurrentUser, QStringLiteral("A"), QStringLiteral("x"), bad).error().code,
            RegistryError::InvalidArgument);
        // init() removed the store, so a file here would mean that the refused write had still
        // touched it.
        QVERIFY(!QFile::exists(Registry::storePath(RegistryRoot::CurrentUser)));
        // A number given as text is stored as the number.
        QVERIFY(Registry::writeValue(RegistryRoot::CurrentUser, QStringLiteral("A"), QStringLiteral("x"),
            RegistryValue { RegistryValueType::DWord, QStringLiteral("12") }));
        // The comparison is with an unsigned 12, so the text "12" must have been converted and not
        // just kept.
        QCOMPARE(Registry::readValue(RegistryRoot::CurrentUser, QStringLiteral("A"), QStringLiteral("x"))->data,
            QVariant::fromValue(12u));
    }

    void testReadOnlyMachineStore()
    {
        if (::geteuid() == 0)
            QSKIP("file modes do not bind root");
        const QString dir = TLN::Test::TestEnvironment::makeTempDir(QStringLiteral("ro"));
        const QByteArray saved = qgetenv("TLN_MACHINE_REGISTRY_DIR");
        qputenv("TLN_MACHINE_REGISTRY_DIR", dir.toUtf8());
        // Without write permission on the folder, no file can be created in it.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
        const auto result = Registry::writeValue(
            RegistryRoot::LocalMachine, QStringLiteral("A"), QStringLiteral("x"), RegistryValue::dword(1));
        // The folder mode and the variable are put back before the result is compared. A failing
        // QCOMPARE returns at once, and later tests would then be left with the read-only folder.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("TLN_MACHINE_REGISTRY_DIR", saved);
        QCOMPARE(result.error().code, RegistryError::AccessDenied);
    }

    void testConcurrentProcessesLoseNothing()
    {
        QList<QProcess *> children;
        // All three children are started before the first wait, so that their writes can overlap.
        for (int id = 0; id < 3; ++id) {
            auto *child = new QProcess(this);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // Even the id "0" is not empty, so each child takes the writer's path at start-up.
            env.insert(QStringLiteral("TLN_REGISTRY_CHILD_WRITER"), QString::number(id));
            child->setProcessEnvironment(env);
            child->start(QCoreApplication::applicationFilePath(), {});
            children.append(child);
        }
        for (QProcess *child : children) {
            QVERIFY(child->waitForFinished(60000));
            // A child exits with 1 as soon as one of its writes fails.
            QCOMPARE(child->exitCode(), 0);
        }
        // A count of 60 means that no child overwrote the store with an older state.
        QCOMPARE(Registry::valueNames(RegistryRoot::CurrentUser, QStringLiteral("P"))->size(), 3 * 20);
        QCOMPARE(Registry::readValue(RegistryRoot::CurrentUser, QStringLiteral("P"), QStringLiteral("p2_19"))->data,
            QVariant::fromValue(19u));
    }

    void testConcurrentWritersLoseNothing()
    {
        // Writers in several threads each add their own values; the lock file serialises
        // the read-modify-write cycles so that no writer's value is lost.
        constexpr int writers = 4;
        constexpr int perWriter = 15;
        QList<QThread *> threads;
        for (int w = 0; w < writers; ++w) {
            // The loop variable w is captured by value, because it changes while the threads run.
            threads.append(QThread::create([w] {
                for (int i = 0; i < perWriter; ++i)
                    Registry::writeValue(RegistryRoot::CurrentUser, QStringLiteral("C"),
                        QStringLiteral("w%1_%2").arg(w).arg(i), RegistryValue::dword(i));
            }));
            threads.last()->start();
        }
        for (QThread *t : threads) {
            // QThread::create() leaves the thread object to the caller, and it must have finished
            // before it is deleted.
            t->wait();
            delete t;
        }
        // The names w0_0 to w3_14 make 4 * 15 = 60. A write that failed in a thread also shows
        // here, as a missing name.
        QCOMPARE(Registry::valueNames(RegistryRoot::CurrentUser, QStringLiteral("C"))->size(), writers * perWriter);
    }
};

TLN_TEST_MAIN(TestRegistry)
#include "tst_registry.moc"
