// Which virtual-files modes this machine offers: the Cloud Files mode only where its filter can
// run (CAP_SYS_ADMIN in the effective set), the suffix mode wherever its plug-in is.
#include "platform/cloudfilterprobe.h"
#include "sysadmincapability.h"
#include "testenvironment.h"
#include "vfs.h"

#include <QTest>

#include <optional>

using namespace TLN;

// Checks that the offered modes and the best mode follow whether the cloud filter can run, while
// the presence of the plug-ins stays the same. A data-driven slot compares both capability states,
// and the last slot shows that the answer changes back once the capability returns. Cases that
// need CAP_SYS_ADMIN are skipped without it.
class TestVfsModes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A plug-in missing from disk would look just like a mode withheld because of the filter,
        // so both must be present before the other slots mean anything.
        QVERIFY2(isVfsPluginAvailable(Vfs::WithSuffix), "the suffix plug-in is not beside the test");
        QVERIFY2(isVfsPluginAvailable(Vfs::WindowsCfApi), "the cloud-files plug-in is not beside the test");
    }

    void modesFollowTheFilter_data()
    {
        QTest::addColumn<bool>("withSysAdmin");
        QTest::addColumn<int>("best");
        QTest::addColumn<QList<int>>("available");
        QTest::newRow("filter can run") << true << int(Vfs::WindowsCfApi)
                                        << QList<int> { Vfs::WindowsCfApi, Vfs::WithSuffix };
        QTest::newRow("filter cannot run") << false << int(Vfs::WithSuffix) << QList<int> { Vfs::WithSuffix };
    }

    void modesFollowTheFilter()
    {
        QFETCH(bool, withSysAdmin);
        // Declared outside the branch so that the capability stays dropped through every check
        // below and returns when the slot ends.
        std::optional<Test::SysAdminCapabilityDropped> dropped;
        if (withSysAdmin) {
            if (!Test::threadHasEffectiveSysAdmin())
                QSKIP("this test runs without CAP_SYS_ADMIN");
        } else {
            dropped.emplace();
            QVERIFY(dropped->dropped());
        }
        QCOMPARE(Platform::cloudFilterCanRun(), withSysAdmin);
        QCOMPARE(isVfsModeAvailable(Vfs::WindowsCfApi), withSysAdmin);
        QVERIFY(isVfsModeAvailable(Vfs::WithSuffix));
        // The plug-in itself is there either way: only the mode is not offered.
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
        QTEST(int(bestAvailableVfsMode()), "best");
        QList<int> available;
        for (const Vfs::Mode mode : availableVfsModes())
            available << int(mode);
        // Order counts here: with the capability the cloud-files mode must come before the suffix
        // mode.
        QTEST(available, "available");
    }

    void capabilityComesBack()
    {
        if (!Test::threadHasEffectiveSysAdmin())
            QSKIP("this test runs without CAP_SYS_ADMIN");
        {
            // The inner block ends the drop, so the checks after it run with the capability
            // restored.
            Test::SysAdminCapabilityDropped dropped;
            QVERIFY(!Platform::cloudFilterCanRun());
        }
        QVERIFY(Platform::cloudFilterCanRun());
        QCOMPARE(bestAvailableVfsMode(), Vfs::WindowsCfApi);
    }
};

TLN_TEST_MAIN(TestVfsModes)
#include "tst_vfsmodes.moc"
