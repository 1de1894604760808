// The real program and the update feed: a newer version is fetched shortly after start, and
// nothing is asked for while update checks are off.

#include "testenvironment.h"
#include "corvathtestserver.h"
#include "tolvaneprocess.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QTest>

using namespace TLN::Test;
using TLN::TestServer::CorvathTestServer;

class TestProgramUpdate : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;

private Q_SLOTS:
    void initTestCase() { QVERIFY2(_server.start().isValid(), qPrintable(_server.errorString())); }

    void init() { useFreshRuntimeFolder(); }

    void updateIsFetchedShortlyAfterStart_data()
    {
        QTest::addColumn<bool>("checksOn");
        QTest::newRow("checks on") << true;
        QTest::newRow("checks off in the settings file") << false;
    }

    void updateIsFetchedShortlyAfterStart()
    {
        QFETCH(bool, checksOn);
        const QByteArray installer(3000, 'i');
        _server.setInstaller(QStringLiteral("setup-9.exe"), installer);
        _server.setUpdateOffer("<pellionclient><version>9.0.0.0</version><versionstring>Tolvane 9</versionstring>"
                               "<downloadurl>"
            + _server.updateFeedUrl().toString().toUtf8() + "/setup-9.exe</downloadurl></pellionclient>");
        _server.clearRequestLog();
        TolvaneInstance first;
        // Must be on disk before the start, or the program would come up with its checks on.
        if (!checksOn)
            QVERIFY(writeFile(first.confDir + QStringLiteral("/tolvane.cfg"), "[General]\nskipUpdateCheck=true\n"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TLN_UPDATE_URL"), _server.updateFeedUrl().toString());
        first.start({}, environment);
        QVERIFY(first.waitUntilRunning());

        const QString target = first.confDir + QStringLiteral("/updates/setup-9.exe");
        // Both branches wait for a log line. With checks off this matters most: quitting before
        // the check was due would also give zero requests, and prove nothing.
        if (checksOn) {
            QVERIFY2(first.waitForLog("Downloaded"), first.log().right(3000).constData());
            QCOMPARE(readFile(target), installer);
            // A folder with mode 0700 leaves nothing under this mask; 0750 would leave ReadGroup
            // and ExeGroup and fail.
            const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                | QFile::WriteOther | QFile::ExeOther;
            QCOMPARE(
                QFileInfo(first.confDir + QStringLiteral("/updates")).permissions() & others, QFile::Permissions());
        } else {
            QVERIFY(first.waitForLog("Skipping update check because of config file"));
        }
        QVERIFY(runTolvane({ QStringLiteral("--quit") }).exitCode == 0);
        QVERIFY(first.process.state() == QProcess::NotRunning || first.process.waitForFinished(10000));

        QSettings saved(first.confDir + QStringLiteral("/tolvane.cfg"), QSettings::IniFormat);
        QCOMPARE(saved.value(QStringLiteral("Updater/updateAvailable")).toString(), checksOn ? target : QString());
        // Counts exact matches only, so the installer's own path below the feed adds nothing.
        int checks = 0;
        for (const auto &request : _server.requestLog())
            checks += request.path == QLatin1String("/updates");
        QCOMPARE(checks, checksOn ? 1 : 0);
    }
};

TLN_TEST_MAIN(TestProgramUpdate)
#include "tst_programupdate.moc"
