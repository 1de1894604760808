/*
 * Checks that Result and Optional tell through their bool conversion whether they hold a value,
 * and give back the value or error they were built from.
 */
#include "common/result.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QTest>

using namespace TLN;

class TestResult : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void valueAndError()
    {
        Result<int, QString> ok(42);
        QVERIFY(ok);
        QCOMPARE(*ok, 42);

        Result<int, QString> bad(QStringLiteral("broken"));
        QVERIFY(!bad);
        QCOMPARE(bad.error(), QStringLiteral("broken"));
    }

    void readingTheWrongSideAssertsAndGoesOn()
    {
        Result<int, QString> ok(1);
        // The message is part of the check: ignoreMessage fails the test if no matching message
        // arrives, so error() must log the assert and still return an empty string.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ASSERT: \"_isError\" in file src/common/result, line \\d+$")));
        QVERIFY(ok.error().isEmpty());
    }

    void voidResult()
    {
        Result<void, QString> ok;
        QVERIFY(ok);
        Result<void, QString> bad(QStringLiteral("no"));
        QVERIFY(!bad);
        QCOMPARE(bad.error(), QStringLiteral("no"));
    }

    void optional()
    {
        Optional<int> none;
        QVERIFY(!none);
        Optional<int> some(3);
        QVERIFY(some.isValid());
        QCOMPARE(*some, 3);
    }
};

TLN_TEST_MAIN(TestResult)
#include "tst_result.moc"
