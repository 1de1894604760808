#include "account.h"
#include "simplesslerrorhandler.h"
#include "testenvironment.h"
#include "tlsidentity.h"

#include <QSslCertificate>
#include <QSslError>
#include <QTest>

using namespace TLN;

class TestSimpleSslErrorHandler : public QObject
{
    Q_OBJECT

    QList<QSslCertificate> _certificates;

    QList<QSslError> errors() const
    {
        QList<QSslError> result;
        for (const auto &certificate : _certificates)
            result.append(QSslError(QSslError::SelfSignedCertificate, certificate));
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
        for (const char *host : { "127.0.0.1", "a.test", "b.test" }) {
            const auto identity = TestServer::makeSelfSignedIdentity(QString::fromLatin1(host));
            QVERIFY(identity.isValid());
            _certificates.append(QSslCertificate(identity.certificatePem));
            QVERIFY(!_certificates.last().isNull());
        }
    }

    void decisions_data()
    {
        QTest::addColumn<bool>("trustAll");
        QTest::addColumn<int>("approved");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("trust all") << true << 0 << true;
        QTest::newRow("every certificate approved") << false << 3 << true;
        QTest::newRow("one not approved") << false << 2 << false;
        QTest::newRow("none approved") << false << 0 << false;
    }

    void decisions()
    {
        QFETCH(bool, trustAll);
        QFETCH(int, approved);
        QFETCH(bool, accepted);
        AccountPtr account = Account::create();
        account->setTrustCertificates(trustAll);
        account->setApprovedCerts(_certificates.mid(0, approved));

        SimpleSslErrorHandler handler;
        QList<QSslCertificate> listed;
        QCOMPARE(handler.handleErrors(errors(), {}, &listed, account), accepted);
        QCOMPARE(listed, _certificates); // listed also after the answer became no
    }

    void missingArguments()
    {
        SimpleSslErrorHandler handler;
        QList<QSslCertificate> listed;
        QVERIFY(!handler.handleErrors(errors(), {}, &listed, {}));
        QVERIFY(!handler.handleErrors(errors(), {}, nullptr, Account::create()));
        QVERIFY(listed.isEmpty());
    }
};

TLN_TEST_MAIN(TestSimpleSslErrorHandler)
#include "tst_simplesslerrorhandler.moc"
