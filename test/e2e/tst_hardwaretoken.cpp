/*
 * Drives token-based encryption from finding a certificate to signing with its key, against
 * SoftHSM tokens and a test server. initTestCase() makes an authority, five certificates and two
 * tokens, which put() fills through libp11. tokenAccount() deploys the policy and makes an account
 * that must pick it up; the tests then search the tokens or run the whole initialisation with
 * scripted PIN dialogs. SOFTHSM2_CONF, the policy in the registry and the kept log are shared by
 * the tests. The log check comes last, to cover what the others logged.
 */
#include "dialogscript.h"
#include "e2etestaccount.h"
#include "e2etestcertificates.h"
#include "encryptiondialogs.h"
#include "platform/registry.h"
#include "secretlog.h"
#include "testenvironment.h"
#include "theme.h"

#include <QApplication>
#include <QDir>
#include <QFutureWatcher>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

#include <libp11.h>

using namespace TLN;
using TLN::Test::DialogScript;
using TLN::Test::PemPair;
using TLN::TestServer::CorvathTestServer;

namespace {

const bool everyLogLine = Test::enableEveryLogLine();
const QString Module = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
const QString Pin = QStringLiteral("246813579");
const QString SoPin = QStringLiteral("97531864");
const QString PinDialog = QStringLiteral("e2ePinDialog");
const QString User = QStringLiteral("alice");
const QString Password = QStringLiteral("secret");

struct TokenObject
{
    PemPair pair;
    // Serves as the PKCS#11 id and as the label, byte for byte: "01" is the two characters 0x30
    // 0x31, not the number 1.
    QByteArray id;
};

/// A folder of SoftHSM tokens with its configuration; SOFTHSM2_CONF points at the one in use.
struct TokenStore
{
    QString configPath;

    // Changes the environment of this process, which the tools it starts inherit. SoftHSM reads it
    // when it is initialised, so this has to come before the module is loaded or softhsm2-util is
    // run.
    bool use() const { return qputenv("SOFTHSM2_CONF", configPath.toLocal8Bit()); }

    static TokenStore make(const QStringList &labels)
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("tokens"));
        QDir().mkpath(dir + QStringLiteral("/objects"));
        TokenStore store { dir + QStringLiteral("/softhsm2.conf") };
        Test::writeFile(store.configPath,
            QStringLiteral("directories.tokendir = %1/objects\nobjectstore.backend = file\nlog.level = ERROR\n")
                .arg(dir)
                .toLocal8Bit());
        store.use();
        for (const QString &label : labels) {
            // --free picks a slot that has no token yet, so each label gets its own. Should one
            // fail to be made, put() finds no token of that label and returns false.
            QProcess::execute(QStringLiteral("softhsm2-util"),
                { QStringLiteral("--init-token"), QStringLiteral("--free"), QStringLiteral("--label"), label,
                    QStringLiteral("--pin"), Pin, QStringLiteral("--so-pin"), SoPin });
        }
        return store;
    }

    /// Stores the keys and certificates on the token labelled `label`, through libp11.
    bool put(const QString &label, const QList<TokenObject> &objects) const
    {
        use();
        PKCS11_CTX *ctx = PKCS11_CTX_new();
        // From here on `ok` carries the outcome: once it is false the later steps are skipped, and
        // the clean-up at the end still runs.
        bool ok = PKCS11_CTX_load(ctx, Module.toLatin1().constData()) == 0;
        PKCS11_SLOT *slots = nullptr;
        unsigned int count = 0;
        ok = ok && PKCS11_enumerate_slots(ctx, &slots, &count) == 0;
        PKCS11_SLOT *slot = nullptr;
        for (unsigned int i = 0; ok && i < count; ++i) {
            // A slot may have no token, and SoftHSM also lists one whose token isn't initialised;
            // both are passed over. The label is trimmed since PKCS#11 pads it with blanks.
            if (slots[i].token && slots[i].token->initialized
                && QString::fromLatin1(slots[i].token->label).trimmed() == label)
                slot = &slots[i];
        }
        // Storing needs a read-write session, the 1, and a login as the user, the 0, rather than
        // as security officer.
        ok = ok && slot && PKCS11_open_session(slot, 1) == 0 && PKCS11_login(slot, 0, Pin.toLatin1().constData()) == 0;
        for (const TokenObject &object : objects) {
            if (!ok)
                break;
            auto key = Test::readKey(object.pair.keyPem);
            auto certificate = Test::readCertificate(object.pair.certificatePem);
            QByteArray id = object.id;
            QByteArray name = object.id;
            // The key and its certificate get the same id, which is how PKCS#11 users find the
            // private key for a certificate.
            ok = PKCS11_store_private_key(slot->token, key.get(), name.data(),
                     reinterpret_cast<unsigned char *>(id.data()), size_t(id.size()))
                    == 0
                && PKCS11_store_certificate(slot->token, certificate.get(), name.data(),
                       reinterpret_cast<unsigned char *>(id.data()), size_t(id.size()), nullptr)
                    == 0;
        }
        // The slots belong to the context, so they are released before it goes, and only if the
        // enumeration filled them in.
        if (slots)
            PKCS11_release_all_slots(ctx, slots, count);
        PKCS11_CTX_unload(ctx);
        PKCS11_CTX_free(ctx);
        return ok;
    }
};

/// The deployment's policy that makes accounts use the token of `module`, as an administrator
/// sets it for the whole machine.
bool deployHardwareToken(const QString &module)
{
    using namespace TLN::Platform;
    const QString policies = QStringLiteral("Software\\Policies\\Brannock\\") + Theme::instance()->appName();
    // The values outlast the account that is made from them: they stay until the next call
    // overwrites them or withoutAPolicyNoTokenIsUsed() deletes the tree.
    return Registry::writeValue(RegistryRoot::LocalMachine, policies,
               QStringLiteral("enforceUseHardwareTokenEncryption"), RegistryValue::dword(1))
        && Registry::writeValue(RegistryRoot::LocalMachine, policies,
            QStringLiteral("encryptionHardwareTokenDriverPath"), RegistryValue::string(module));
}

// SHA-256 over the certificate's DER form, in base64, as the selector and the account report it:
// 32 bytes give 44 characters.
QByteArray fingerprint(const PemPair &pair)
{
    return QSslCertificate(pair.certificatePem, QSsl::Pem).digest(QCryptographicHash::Sha256).toBase64();
}

} // namespace

class TestHardwareToken : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    QUrl _base;
    PemPair _authority;
    PemPair _older, _newer, _expiredNewer;
    TokenStore _twoTokens;
    // What must not turn up in the log: the body lines of the private keys and the PIN.
    QStringList _secrets;
    int _accounts = 0;

    // Deploys the policy before making the account, then checks that the account reports it.
    // Returns null if either fails, so callers check the account first.
    AccountPtr tokenAccount(const QString &module = Module)
    {
        if (!deployHardwareToken(module))
            return {};
        AccountPtr account
            = Test::makeE2eAccount(_server, _base, QStringLiteral("token%1").arg(++_accounts), User, Password);
        if (account->encryptionHardwareTokenDriverPath() != module || !account->enforceUseHardwareTokenEncryption())
            return {};
        return account;
    }

    // Blocks until the walk has ended, so a test can read the spies and the selector straight
    // after.
    void search(const AccountPtr &account)
    {
        QFuture<void> future = account->e2e()->usbTokenInformation()->searchForCertificates(account);
        future.waitForFinished();
    }

private Q_SLOTS:
    void initTestCase()
    {
        Test::keepEveryLogLine();
        EncryptionDialogs::install();
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        _server.addUser(User, Password);
        Test::offerE2ee(_server, QStringLiteral("2.0"));

        _authority = Test::makeAuthority("Tolvane token authority");
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // The authority joins the default trusted ones, so that the certificates it issued can
        // verify; the selector picks only one that does.
        configuration.addCaCertificate(QSslCertificate(_authority.certificatePem, QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(configuration);

        // The two numbers set the start and end of validity counted from now, so -5 and 300 is
        // valid and -5 and -1 has ended. This one names no authority and is self-signed.
        const PemPair selfSigned = Test::makeCertificate("alice self", -5, 300, "emailProtection");
        const PemPair clientOnly = Test::makeCertificate("alice client", -2, 300, "clientAuth", &_authority, false, 2);
        _older = Test::makeCertificate("alice 2023", -400, 400, "emailProtection", &_authority, false, 3);
        _newer = Test::makeCertificate("alice 2024", -10, 400, "emailProtection", &_authority, false, 4);
        // The newest of all, but expired: passed over for the next one that verifies.
        _expiredNewer = Test::makeCertificate("alice expired", -5, -1, "emailProtection", &_authority, false, 5);
        // The casts give the braces one element type: selfSigned and clientOnly are const and the
        // members aren't, and a mix of pointer types would not deduce.
        for (const PemPair *pair : { &selfSigned, &clientOnly, const_cast<const PemPair *>(&_older),
                 const_cast<const PemPair *>(&_newer), const_cast<const PemPair *>(&_expiredNewer) })
            _secrets << Test::pemBodyLines(pair->keyPem);
        _secrets << Pin;

        // Two tokens: the newer certificate sits on the second, so only a walk of both finds it.
        _twoTokens = TokenStore::make({ QStringLiteral("first"), QStringLiteral("second") });
        QVERIFY(_twoTokens.put(QStringLiteral("first"),
            { { selfSigned, "01" }, { clientOnly, "02" }, { _older, "03" }, { _expiredNewer, "05" } }));
        QVERIFY(_twoTokens.put(QStringLiteral("second"), { { _newer, "04" } }));
    }

    // Newest first; the expired newest is passed over; the newer certificate sits on the second
    // token, so only a walk of both finds it.
    void selectorPicksTheNewestVerifying()
    {
        AccountPtr account = tokenAccount();
        QVERIFY(account);
        ClientSideEncryptionTokenSelector *selector = account->e2e()->usbTokenInformation();
        QSignalSpy failed(selector, &ClientSideEncryptionTokenSelector::failedToInitialize);
        QSignalSpy setUp(selector, &ClientSideEncryptionTokenSelector::isSetupChanged);
        search(account);
        QVERIFY(failed.isEmpty());
        QCOMPARE(setUp.size(), 1);
        QCOMPARE(selector->sha256Fingerprint(), fingerprint(_newer));
        // Self-signed and client-only certificates are left out.
        QStringList subjects;
        for (const QVariantMap &entry : selector->discoveredCertificates())
            subjects << entry.value(QStringLiteral("subject")).toString();
        // Ordered by start of validity: -5, -10, -400. The expired one is still listed here; only
        // the choice passes over it.
        QCOMPARE(subjects,
            QStringList(
                { QStringLiteral("alice expired"), QStringLiteral("alice 2024"), QStringLiteral("alice 2023") }));
    }

    // Without the deployment's policy an account uses no token: the set-up takes the keychain
    // road and never walks a token, even with the module installed.
    void withoutAPolicyNoTokenIsUsed()
    {
        using namespace TLN::Platform;
        // Earlier tests left the policy in place, and it would apply to the next account made.
        Registry::deleteKeyTree(RegistryRoot::LocalMachine, QStringLiteral("Software\\Policies"));
        QVERIFY(!Registry::keyExists(RegistryRoot::LocalMachine, QStringLiteral("Software\\Policies")));
        // Another user: the keys this set-up makes stay out of the token user's way.
        const QString carol = QStringLiteral("carol");
        _server.addUser(carol, Password);
        // Made without tokenAccount(), which would write the policy again.
        AccountPtr account
            = Test::makeE2eAccount(_server, _base, QStringLiteral("token%1").arg(++_accounts), carol, Password);
        QVERIFY(!account->enforceUseHardwareTokenEncryption());
        QVERIFY(account->encryptionHardwareTokenDriverPath().isEmpty());
        QSignalSpy starting(account->e2e(), &ClientSideEncryption::startingDiscoveryEncryptionUsbToken);
        account->setE2eEncryptionKeysGenerationAllowed(true);
        account->setAskUserForMnemonic(true);
        Test::runInitialize(account);
        QVERIFY(starting.isEmpty());
        QVERIFY(!account->e2e()->useTokenBasedEncryption());
    }

    void unusableModulePaths_data()
    {
        QTest::addColumn<QString>("module");
        QTest::newRow("empty") << QString();
        QTest::newRow("bare name") << QStringLiteral("libsofthsm2.so");
        QTest::newRow("folder") << QStringLiteral("/usr/lib/softhsm");
    }

    void unusableModulePaths()
    {
        QFETCH(QString, module);
        AccountPtr account = tokenAccount(module);
        QVERIFY(account);
        QSignalSpy failed(
            account->e2e()->usbTokenInformation(), &ClientSideEncryptionTokenSelector::failedToInitialize);
        const QString selectorLine = QStringLiteral("selector loading pkcs11 engine failed:");
        // The kept log spans all tests, so only the increase counts: one search, one more line.
        const int before = Test::keptLines(selectorLine);
        search(account);
        QCOMPARE(failed.size(), 1);
        QVERIFY(!account->e2e()->usbTokenInformation()->isSetup());
        QCOMPARE(Test::keptLines(selectorLine), before + 1);

        // The road itself, with a chosen certificate, fails the same way.
        const QString roadLine = QStringLiteral("clientsideencryption loading pkcs11 engine failed:");
        const int roadBefore = Test::keptLines(roadLine);
        account->e2e()->usbTokenInformation()->setSha256Fingerprint(fingerprint(_newer));
        // tokenRoad() gets the same single false from a run that succeeds, so this value doesn't
        // show the failure; the new log line does.
        QCOMPARE(Test::runInitialize(account), QList<bool> { false });
        QCOMPARE(Test::keptLines(roadLine), roadBefore + 1);
    }

    // The whole road: discovery, two wrong PINs and the right one, the self-test with the token
    // key, the certificate stored on the server; a second road uses the cached PIN.
    void tokenRoad()
    {
        AccountPtr account = tokenAccount();
        QVERIFY(account);
        ClientSideEncryption *e2e = account->e2e();
        QSignalSpy starting(e2e, &ClientSideEncryption::startingDiscoveryEncryptionUsbToken);
        QSignalSpy finishedDiscovery(e2e, &ClientSideEncryption::finishedDiscoveryEncryptionUsbToken);
        {
            // One answer per dialog, in order. The braces end this script before the next one for
            // the same dialog is set up.
            DialogScript script(PinDialog, { QStringLiteral("000000"), QStringLiteral("111111"), Pin });
            QCOMPARE(Test::runInitialize(account), QList<bool> { false });
            QCOMPARE(script.shown(), 3);
            QCOMPARE(script.boxes.size(), 2);
            QVERIFY(script.boxes.first().startsWith(QStringLiteral("Invalid PIN. Login failed|")));
        }
        QCOMPARE(starting.size(), 1);
        QCOMPARE(finishedDiscovery.size(), 1);
        QVERIFY(e2e->useTokenBasedEncryption());
        QVERIFY(e2e->isInitialized());
        QVERIFY(e2e->canEncrypt());
        QVERIFY(!e2e->userCertificateNeedsMigration());
        QCOMPARE(e2e->paddingMode(), 1);
        QCOMPARE(e2e->certificateSha256Fingerprint(), fingerprint(_newer));
        QCOMPARE(account->encryptionCertificateFingerprint(), fingerprint(_newer));
        QCOMPARE(_server.encryptionCertificate(User), _newer.certificatePem);
        // The certificates found are kept beyond the one in use, so the older one can still be
        // looked up by fingerprint.
        QCOMPARE(e2e->getCertificateInformationByFingerprint(fingerprint(_older)).certificate.toPem(),
            _older.certificatePem);
        QVERIFY(e2e->getTokenCertificateByFingerprint("unknown").certificate.isNull());

        const QByteArray data = "metadata signed by the token";
        const QByteArray signature = e2e->generateSignatureCryptographicMessageSyntax(data);
        QVERIFY(!signature.isEmpty());
        QVERIFY(e2e->verifySignatureCryptographicMessageSyntax(signature, data, { _newer.certificatePem }));

        // Again, with the PIN cached; the server already has the certificate (409).
        DialogScript none(PinDialog, {});
        QSignalSpy finished(e2e, &ClientSideEncryption::initializationFinished);
        e2e->initializeHardwareTokenEncryption(nullptr, account);
        // The signal may come during the call itself, and wait() sees only later ones, so the
        // count is looked at first; otherwise it waits up to 20 seconds.
        QVERIFY(finished.size() == 1 || finished.wait(20000));
        QCOMPARE(none.shown(), 0);
        QVERIFY(e2e->useTokenBasedEncryption());
        QCOMPARE(account->encryptionCertificateFingerprint(), fingerprint(_newer));
    }

    // A wrong PIN is asked for again as often as the user tries; cancelling ends the road.
    void wrongPinsAskAgainUntilCancelled()
    {
        AccountPtr account = tokenAccount();
        QVERIFY(account);
        // Not the newest, so the check at the end can tell a kept choice from a fresh search,
        // which would pick _newer.
        account->e2e()->usbTokenInformation()->setSha256Fingerprint(fingerprint(_older));
        // Three wrong PINs, then std::nullopt for cancel, which makes four dialogs.
        DialogScript script(PinDialog,
            { QStringLiteral("000000"), QStringLiteral("111111"), QStringLiteral("222222"), std::nullopt });
        QCOMPARE(Test::runInitialize(account), QList<bool> { false });
        QCOMPARE(script.shown(), 4);
        QVERIFY(!account->e2e()->useTokenBasedEncryption());
        // Like a cancel: the chosen certificate stays.
        QCOMPARE(account->e2e()->usbTokenInformation()->sha256Fingerprint(), fingerprint(_older));
    }

    void noSecretInTheLog()
    {
        QVERIFY(everyLogLine);
        // Alone, no token was walked yet: walk one, so that its lines are in the log checked below.
        if (!Test::keptDebugLine(QStringLiteral("Slot token label"))) {
            AccountPtr account = tokenAccount();
            QVERIFY(account);
            search(account);
        }
        // Shows that the lines of a token walk do reach the kept log; without them, finding no
        // secret would mean little.
        QVERIFY(Test::keptDebugLine(QStringLiteral("Slot token label")));
        const QString line = Test::lineWithSecret(_secrets);
        QVERIFY2(line.isEmpty(), qPrintable(line.left(300)));
    }
};

TLN_TEST_WIDGETS_MAIN(TestHardwareToken)
#include "tst_hardwaretoken.moc"
