#include "filesystembase.h"
#include "platform/desktopsession.h"
#include "platform/fileattributes.h"
#include "platform/registry.h"
#include "testenvironment.h"
#include "utility_win.h"

#include <QtTest>

using namespace TLN;
using namespace TLN::Utility;

namespace {

const QString testKey = QStringLiteral("Software\\Brannock\\TolvaneTest");
const QString runKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");

quint32 attributesOf(const QString &path)
{
    quint32 attributes = 0;
    Platform::fileAttributes(path, &attributes);
    return attributes & Platform::FileAttribute::storedMask;
}

} // namespace

class TestUtilityWin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("TLN_MACHINE_REGISTRY_DIR", Test::TestEnvironment::makeTempDir(QStringLiteral("machine")).toUtf8());
        qputenv("TLN_LINKS_DIR", (Test::TestEnvironment::home() + "/Links").toUtf8());
    }
    void init()
    {
        QFile::remove(Platform::Registry::storePath(Platform::RegistryRoot::CurrentUser));
        QFile::remove(Platform::Registry::storePath(Platform::RegistryRoot::LocalMachine));
    }

    void testRegistryValues()
    {
        QTest::failOnWarning(QRegularExpression(".*"));
        QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, testKey, "text", REG_SZ, QStringLiteral("hello")));
        QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, testKey, "empty", REG_SZ, QVariant()));
        QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, testKey, "expand", REG_EXPAND_SZ, QStringLiteral("%HOME%")));
        QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, testKey, "number", REG_DWORD, QStringLiteral("12")));
        QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, testKey, "negative", REG_DWORD, -3));
        QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, testKey, QString(), REG_SZ, QStringLiteral("default")));

        QCOMPARE(registryGetKeyValue(HKEY_CURRENT_USER, testKey, "text"), QVariant(QStringLiteral("hello")));
        QCOMPARE(registryGetKeyValue(HKEY_CURRENT_USER, testKey, "empty"), QVariant(QString()));
        QCOMPARE(registryGetKeyValue(HKEY_CURRENT_USER, testKey, "expand"), QVariant(QStringLiteral("%HOME%")));
        QCOMPARE(registryGetKeyValue(HKEY_CURRENT_USER, testKey, "number"), QVariant(12));
        QCOMPARE(registryGetKeyValue(HKEY_CURRENT_USER, testKey, "negative"), QVariant(-3));
        QCOMPARE(registryGetKeyValue(HKEY_CURRENT_USER, testKey, QString()), QVariant(QStringLiteral("default")));
        // Missing values and keys are invalid, silently.
        QVERIFY(!registryGetKeyValue(HKEY_CURRENT_USER, testKey, "missing").isValid());
        QVERIFY(!registryGetKeyValue(HKEY_CURRENT_USER, testKey + "\\Deeper", "text").isValid());
        QVERIFY(!registryGetKeyValue(HKEY_LOCAL_MACHINE, testKey, "text").isValid());
        QVERIFY(registryKeyExists(HKEY_CURRENT_USER, testKey));
        QVERIFY(!registryKeyExists(HKEY_LOCAL_MACHINE, testKey));

        QVERIFY(registryDeleteKeyValue(HKEY_CURRENT_USER, testKey, "text"));
        QVERIFY(!registryGetKeyValue(HKEY_CURRENT_USER, testKey, "text").isValid());
    }

    void testStoredValueForms()
    {
        using Platform::RegistryValue;
        using Platform::RegistryValueType;
        const auto root = Platform::RegistryRoot::CurrentUser;
        QByteArray flags(16, '\0');
        flags[12] = char(0xFE);
        QVERIFY(Platform::Registry::writeValue(root, testKey, "flags", RegistryValue::binary(flags)));
        QVERIFY(Platform::Registry::writeValue(root, testKey, "short", RegistryValue::binary("12345")));
        QVERIFY(Platform::Registry::writeValue(
            root, testKey, "terminated", RegistryValue::string(QString("abc") + QChar(0))));
        QVERIFY(Platform::Registry::writeValue(
            root, testKey, "wide", { RegistryValueType::QWord, QVariant::fromValue(quint64(1)) }));
        // The byte at offset 12, read as a signed number.
        QCOMPARE(registryGetKeyValue(HKEY_CURRENT_USER, testKey, "flags"), QVariant(-2));
        QVERIFY(!registryGetKeyValue(HKEY_CURRENT_USER, testKey, "short").isValid());
        QCOMPARE(registryGetKeyValue(HKEY_CURRENT_USER, testKey, "terminated"), QVariant(QStringLiteral("abc")));
        QVERIFY(!registryGetKeyValue(HKEY_CURRENT_USER, testKey, "wide").isValid());
    }

    void testRegistryFailuresAreSoftAssertions()
    {
        const QRegularExpression assertion(R"(ASSERT: "result == 0L" in file src/common/utility_win, line \d+)");
        QTest::ignoreMessage(QtCriticalMsg, assertion);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("does not exist"));
        QVERIFY(!registryDeleteKeyTree(HKEY_CURRENT_USER, testKey + "\\Missing"));
        QTest::ignoreMessage(QtCriticalMsg, assertion);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("does not exist"));
        QVERIFY(!registryDeleteKeyValue(HKEY_CURRENT_USER, testKey, "missing"));
        QTest::ignoreMessage(QtCriticalMsg, assertion);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("does not exist"));
        QVERIFY(!registryWalkSubKeys(HKEY_CURRENT_USER, testKey + "\\Missing", [](HKEY, const QString &) {}));

        // A damaged store is reported on reading and kept as it is.
        const QString store = Platform::Registry::storePath(Platform::RegistryRoot::CurrentUser);
        QVERIFY(Test::writeFile(store, "{ not json"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is damaged"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(R"(ASSERT: "result == 0L \|\| result == 2L")"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is damaged"));
        QVERIFY(!registryGetKeyValue(HKEY_CURRENT_USER, testKey, "text").isValid());
        QCOMPARE(Test::readFile(store), QByteArray("{ not json"));
    }

    void testWalks()
    {
        for (const char *name : { "b{2}", "a{1}", "c{3}" }) {
            QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, testKey + "\\NameSpace\\" + name, "ApplicationName", REG_SZ,
                QString::fromLatin1(name).startsWith("c") ? "Other" : "Tolvane"));
        }
        QStringList mine;
        QVERIFY(registryWalkSubKeys(HKEY_CURRENT_USER, testKey + "\\NameSpace", [&](HKEY key, const QString &subKey) {
            // The key handed to the callback is the walked key.
            if (registryGetKeyValue(key, subKey, "ApplicationName").toString() == "Tolvane")
                mine.append(subKey);
        }));
        QCOMPARE(mine, (QStringList { "a{1}", "b{2}" }));

        for (const char *value : { "x", "y", "z" })
            QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, testKey, value, REG_DWORD, 1));
        QStringList seen;
        QVERIFY(registryWalkValues(HKEY_CURRENT_USER, testKey, [&](const QString &name, bool *stop) {
            seen.append(name);
            *stop = name == "y";
        }));
        QCOMPARE(seen, (QStringList { "x", "y" }));

        QVERIFY(registryDeleteKeyTree(HKEY_CURRENT_USER, testKey + "\\NameSpace"));
        QVERIFY(!registryKeyExists(HKEY_CURRENT_USER, testKey + "\\NameSpace\\a{1}"));
        QVERIFY(registryKeyExists(HKEY_CURRENT_USER, testKey));
    }

    void testLaunchOnStartup()
    {
        QVERIFY(!hasLaunchOnStartup("Tolvane"));
        setLaunchOnStartup("Tolvane", "Tolvane Desktop", true);
        QVERIFY(hasLaunchOnStartup("Tolvane"));
        QVERIFY(!hasSystemLaunchOnStartup("Tolvane"));
        const QString command = registryGetKeyValue(HKEY_CURRENT_USER, runKey, "Tolvane").toString();
        QCOMPARE(command, "\"" + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + "\"");
        QVERIFY(QFile::exists(Platform::autostartEntryPath("Tolvane")));

        setLaunchOnStartup("Tolvane", "Tolvane Desktop", false);
        QVERIFY(!hasLaunchOnStartup("Tolvane"));
        QVERIFY(!QFile::exists(Platform::autostartEntryPath("Tolvane")));
        setLaunchOnStartup("Tolvane", "Tolvane Desktop", false); // nothing left to remove: no error

        QVERIFY(registrySetKeyValue(HKEY_LOCAL_MACHINE, runKey, "Tolvane", REG_SZ, "x"));
        QVERIFY(hasSystemLaunchOnStartup("Tolvane"));
        QVERIFY(!hasLaunchOnStartup("Tolvane"));
    }

    void testFavLink()
    {
        const QString folder = Test::TestEnvironment::makeTempDir("Cloud");
        const QString link = Platform::linksFolder() + "/" + QDir(folder).dirName() + ".lnk";
        setupFavLink(folder);
        const QByteArray expected = "[.ShellClassInfo]\r\nIconResource="
            + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()).toUtf8() + ",1\r\n";
        QCOMPARE(Test::readFile(folder + "/Desktop.ini"), expected);
        QCOMPARE(QFileInfo(link).symLinkTarget(), folder);
        const bool xattrs = attributesOf(folder) != 0;
        if (xattrs) {
            QCOMPARE(attributesOf(folder), quint32(Platform::FileAttribute::System));
            QCOMPARE(attributesOf(folder + "/Desktop.ini"),
                quint32(Platform::FileAttribute::System | Platform::FileAttribute::Hidden));
        }

        removeFavLink(folder);
        QVERIFY(!QFile::exists(folder + "/Desktop.ini"));
        QVERIFY(!QFileInfo(link).isSymLink());
        QCOMPARE(attributesOf(folder), 0u);
    }

    void testFavLinkKeepsUsersDesktopIni()
    {
        const QString folder = Test::TestEnvironment::makeTempDir("Mine");
        const QByteArray own = "[.ShellClassInfo]\r\nIconResource=C:\\Icons\\mine.ico,0\r\n";
        QVERIFY(Test::writeFile(folder + "/Desktop.ini", own));
        const QString link = Platform::linksFolder() + "/" + QDir(folder).dirName() + ".lnk";

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("already exists, not overwriting it"));
        setupFavLink(folder);
        QCOMPARE(Test::readFile(folder + "/Desktop.ini"), own);
        QCOMPARE(attributesOf(folder), 0u);
        QCOMPARE(attributesOf(folder + "/Desktop.ini"), 0u);
        QVERIFY(QFileInfo(link).isSymLink());

        removeFavLink(folder);
        QCOMPARE(Test::readFile(folder + "/Desktop.ini"), own);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    void testFormatWinError_data()
    {
        QTest::addColumn<long>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("not found") << 2L << "WindowsError: 2: The system cannot find the file specified.";
        QTest::newRow("denied") << long(EACCES) << "WindowsError: d: Access is denied.";
        QTest::newRow("unknown") << 0x7777L << "WindowsError: 7777: Unknown error 0x7777";
        QTest::newRow("unknown high") << long(qint32(0xC00000FAu))
                                      << "WindowsError: -3fffff06: Unknown error 0xC00000FA";
        QTest::newRow("automation") << long(qint32(0x80040205u)) << "WindowsError: -7ffbfdfb: IDispatch error #5";
    }
    void testFormatWinError()
    {
        QFETCH(long, code);
        QFETCH(QString, text);
        QCOMPARE(formatWinError(code), text);
    }

    void testCanCreateFileInPath()
    {
        const QString folder = Test::TestEnvironment::makeTempDir();
        QVERIFY(canCreateFileInPath(folder));
        QVERIFY(canCreateFileInPath(folder + "/"));
        QVERIFY(!canCreateFileInPath(folder + "/missing"));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(!QFile::exists(folder + "/missing"));
    }

    void testProcessesKeepingFileOpen()
    {
        const QString path = Test::TestEnvironment::makeTempDir() + "/open.docx";
        QVERIFY(Test::writeFile(path, "x"));
        QVERIFY(queryProcessInfosKeepingFileOpen(path).isEmpty());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto processes = queryProcessInfosKeepingFileOpen(path);
        QCOMPARE(processes.size(), 1);
        QCOMPARE(processes.first().processId, quint32(QCoreApplication::applicationPid()));
        QCOMPARE(processes.first().processName, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    }

    void testSmallFunctions()
    {
        LARGE_INTEGER time;
        UnixTimeToLargeIntegerFiletime(0, &time);
        QCOMPARE(time.QuadPart, 116444736000000000LL);
        UnixTimeToLargeIntegerFiletime(-1, &time);
        QCOMPARE(time.QuadPart, 116444735990000000LL);

        QCOMPARE(NtfsPermissionLookupRAII::depth(), 0);
        {
            NtfsPermissionLookupRAII outer;
            NtfsPermissionLookupRAII inner;
            QCOMPARE(NtfsPermissionLookupRAII::depth(), 2);
        }
        QCOMPARE(NtfsPermissionLookupRAII::depth(), 0);

        QVERIFY(!getCurrentUserName().isEmpty());
        QVERIFY(getTaskbarDimensions().isNull());

        const QString personalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
        QVERIFY(hasDarkSystray());
        QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, personalize, "SystemUsesLightTheme", REG_DWORD, 1));
        QVERIFY(!hasDarkSystray());
        QVERIFY(registrySetKeyValue(HKEY_CURRENT_USER, personalize, "SystemUsesLightTheme", REG_DWORD, 0));
        QVERIFY(hasDarkSystray());
    }
};

TLN_TEST_MAIN(TestUtilityWin)
#include "tst_utilitywin.moc"
