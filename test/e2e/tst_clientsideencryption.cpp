/*
 * Runs the client-side encryption of accounts against a test server started in this process and
 * checks the outcome in three places: the account's memory, the session's keychain and the
 * server's stored keys and request log. An account object stands for a device, and a second object
 * with the same user and id stands for that device after a restart, since both lead to the same
 * keychain entries. Phrase dialogs are answered by a DialogScript that has to exist before the
 * set-up starts. The tests share one server and run in declaration order, so users and keys left
 * by one are visible to later ones. Secrets gathered on the way are searched for in the log at the
 * end.
 */
#include "creds/abstractcredentials.h"
#include "encryptiondialogs.h"
#include "dialogscript.h"
#include "e2etestaccount.h"
#include "e2etestcertificates.h"
#include "encryptionhelper.h"
#include "rawkeychainentry.h"
#include "secretlog.h"
#include "testenvironment.h"
#include "wordlist.h"

#include <QApplication>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <openssl/x509.h>

using namespace TLN;
using TLN::Test::DialogScript;
using TLN::TestServer::CorvathTestServer;
using TLN::TestServer::LoggedRequest;

namespace {

const bool everyLogLine = Test::enableEveryLogLine();
const QString Password = QStringLiteral("secret");
// Object name by which DialogScript recognizes the phrase dialog; input dialogs with another name
// are left unanswered.
const QString PassphraseDialog = QStringLiteral("e2ePassphraseDialog");

// The key is made of server URL, user plus suffix, and account id. Two accounts of one user share
// entries only when their ids are equal too, which is how the tests tell a restart from another
// device.
QString entryKey(const AccountPtr &account, const char *suffix)
{
    return AbstractCredentials::keychainKey(
        account->url().toString(), account->credentials()->user() + QLatin1String(suffix), account->id());
}

bool signedBy(const QByteArray &certificatePem, const QByteArray &publicKeyPem)
{
    auto certificate = Test::readCertificate(certificatePem);
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
        BIO_new_mem_buf(publicKeyPem.constData(), int(publicKeyPem.size())), BIO_free_all);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    return certificate && key && X509_verify(certificate.get(), key.get()) == 1;
}

/// An upper-case form with doubled and surrounding spaces, as a user might type it.
QString sloppy(const QString &phrase)
{
    // For example "ab cd" becomes "  AB   CD ": two spaces in front, three for each inner one, one
    // at the end.
    return QStringLiteral("  ") + phrase.toUpper().replace(QLatin1Char(' '), QStringLiteral("   ")) + QLatin1Char(' ');
}

} // namespace

// The log is never cleared between tests, and `_secrets` only grows, so the last test covers the
// set-ups of the tests that ran before it.
class TestClientSideEncryption : public QObject
{
    Q_OBJECT

    CorvathTestServer _server;
    // Set once the server has started; accounts can be made only after that.
    QUrl _base;
    int _accounts = 0;
    // Phrases and lines of private keys that must not show up in the log. Tests add each form a
    // secret takes, because the search compares text exactly, including case and spaces.
    QStringList _secrets;

    // Without an id the account gets the next of "acc1", "acc2" and so on, which no earlier
    // account of this run has used, so it acts as a new device. A fixed id brings back the
    // keychain entries stored under it.
    AccountPtr newAccount(const QString &user, const QString &id = {})
    {
        return Test::makeE2eAccount(
            _server, _base, id.isEmpty() ? QStringLiteral("acc%1").arg(++_accounts) : id, user, Password);
    }

    // Looks at what the server received since the log was last cleared, so tests that count
    // requests clear it right before the step they measure.
    QList<LoggedRequest> e2eRequests() const
    {
        QList<LoggedRequest> result;
        for (const LoggedRequest &request : _server.requestLog()) {
            if (request.path.contains(QLatin1String("/end_to_end_encryption/")))
                result << request;
        }
        return result;
    }

    /// A user with a server-signed certificate and a private key wrapped for `phrase` with `derive`.
    void storeFixtureKeys(const QString &user, const QString &phrase,
        QByteArray (*derive)(const QString &, const QByteArray &), bool legacySeparator, QByteArray *keyPem)
    {
        const QByteArray certificate
            = _server.signEncryptionRequest(user, Test::makeSigningRequest(user.toUtf8(), keyPem));
        QVERIFY(!certificate.isEmpty());
        const QByteArray salt = EncryptionHelper::generateRandom(40);
        // The key is derived from the phrase in lower case without spaces, so "some words" counts
        // as "somewords". This has to match what the client makes of a typed phrase, or unwrapping
        // would fail.
        const QString passphrase = phrase.toLower().remove(QLatin1Char(' '));
        QByteArray wrapped = EncryptionHelper::encryptPrivateKey(derive(passphrase, salt), *keyPem, salt);
        QVERIFY(!wrapped.isEmpty());
        // "fA==" is the Base64 form of "|". Replacing the separators after encryption gives the
        // legacy layout without touching the encrypted parts.
        if (legacySeparator)
            wrapped.replace('|', "fA==");
        _server.setEncryptionKeys(user, certificate, wrapped);
        _secrets << Test::pemBodyLines(*keyPem);
    }

    /// Bob's second device with everything in its keychain, as the test of typing the phrase
    /// leaves it: set up here when that test did not run before.
    void ensureBobSecondDevice()
    {
        // Made first because its URL, user and id are needed to look up the keychain entry; the
        // same object then becomes the second device if the entry is missing.
        AccountPtr second = newAccount(QStringLiteral("bob"), QStringLiteral("bob-second"));
        if (!Test::readRawKeychainEntry(entryKey(second, "_e2e-private")).data.isEmpty())
            return;
        // A fresh id and a user without keys on the server make this the first device, hence the
        // expected true. The phrase it generates is what the second device types below.
        AccountPtr first = newAccount(QStringLiteral("bob"));
        QCOMPARE(Test::runInitialize(first), QList<bool> { true });
        _secrets << first->e2e()->getMnemonic() << Test::pemBodyLines(first->e2e()->getPrivateKey());
        DialogScript script(PassphraseDialog, { first->e2e()->getMnemonic() });
        // False means that no new keys were made, not that the set-up failed, so isInitialized has
        // to be checked as well. A failed check here leaves only this helper; callers have to look
        // at QTest::currentTestFailed themselves.
        QCOMPARE(Test::runInitialize(second), QList<bool> { false });
        QVERIFY(second->e2e()->isInitialized());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first so that messages from server start and set-up are kept too.
        Test::keepEveryLogLine();
        // Provides the dialogs that ask for the phrase; without them the client has no one to ask,
        // as otherDeviceTypesThePhrase shows.
        EncryptionDialogs::install();
        _base = _server.start();
        QVERIFY2(_base.isValid(), qPrintable(_server.errorString()));
        // Tests that create keys use users of their own, because the keys stay on the server: a
        // user who already has some no longer counts as a first device.
        for (const char *user : { "alice", "bob", "carol", "dave", "erin", "frank", "grace" })
            _server.addUser(QString::fromLatin1(user), Password);
        // Has to precede the first newAccount, which copies the server's capabilities into the
        // account at that moment.
        Test::offerE2ee(_server, QStringLiteral("2.0"));
    }

    // Qt Test calls this before each test function and each data row, so request counts start from
    // zero.
    void init() { _server.clearRequestLog(); }

    void withoutServerSupportNothingIsAsked()
    {
        AccountPtr account = newAccount(QStringLiteral("alice"));
        // Overrides the capabilities newAccount has just copied from the server, for this account
        // only.
        account->setCapabilities({});
        QCOMPARE(Test::runInitialize(account), QList<bool> { false });
        QVERIFY(e2eRequests().isEmpty());
        QVERIFY(!account->e2e()->isInitialized());
    }

    // The first device: a new key pair, a certificate the server signed, the wrapped key on the
    // server and everything in the keychain; then restarts and a key the server lost.
    void firstDeviceThenRestarts()
    {
        AccountPtr account = newAccount(QStringLiteral("alice"), QStringLiteral("first"));
        ClientSideEncryption *e2e = account->e2e();
        // The single true reports newly generated keys. The later set-ups in this test expect
        // false, as they find existing ones.
        QCOMPARE(Test::runInitialize(account), QList<bool> { true });
        QVERIFY(e2e->isInitialized());
        QVERIFY(e2e->canEncrypt());
        QCOMPARE(e2e->paddingMode(), 4);
        QVERIFY(e2e->certificateSha256Fingerprint().isEmpty());

        QCOMPARE(_server.lastSigningRequestSubject(), QStringLiteral("C=NO,ST=Vestland,L=Bergen,O=Corvath,CN=alice"));
        QCOMPARE(_server.lastSigningRequestVersion(), 0L);
        const QByteArray certificate = e2e->getCertificate().toPem();
        QCOMPARE(_server.encryptionCertificate(QStringLiteral("alice")), certificate);
        // Parsed with OpenSSL directly, so that the match between certificate and private key is
        // checked independently of the client's own code.
        auto x509 = Test::readCertificate(certificate);
        auto key = Test::readKey(e2e->getPrivateKey());
        QVERIFY(x509 && key);
        QCOMPARE(EVP_PKEY_get_bits(key.get()), 2048);
        QCOMPARE(X509_check_private_key(x509.get(), key.get()), 1);
        QCOMPARE(e2e->getPublicKey().length(), 2048);
        QVERIFY(!_server.encryptionPrivateKey(QStringLiteral("alice")).isEmpty());

        const QStringList words = e2e->getMnemonic().split(QLatin1Char(' '));
        QCOMPARE(words.size(), 12);
        QCOMPARE(QSet<QString>(words.begin(), words.end()).size(), 12);
        const QList<QString> list = WordList::words();
        for (const QString &word : words)
            QVERIFY(list.contains(word));
        // The words joined without spaces are added because the key is derived from that form, and
        // a search for the spaced phrase would miss it.
        _secrets << e2e->getMnemonic() << words.join(QString()) << Test::pemBodyLines(e2e->getPrivateKey());

        QCOMPARE(Test::readRawKeychainEntry(entryKey(account, "_e2e-certificate")).data, certificate);
        QCOMPARE(Test::readRawKeychainEntry(entryKey(account, "_e2e-private")).data, e2e->getPrivateKey());
        QCOMPARE(Test::readRawKeychainEntry(entryKey(account, "_e2e-mnemonic")).data, e2e->getMnemonic().toUtf8());
        QVERIFY(Test::readRawKeychainEntry(entryKey(account, "_e2e-public")).data.startsWith("-----BEGIN PUBLIC KEY"));

        // A restart finds everything in the keychain and only asks whether the server still has it.
        _server.clearRequestLog();
        // Same user and id as before, but empty memory: whatever it knows afterwards comes from
        // the keychain. No dialog script is running, as no phrase should be asked for.
        AccountPtr restarted = newAccount(QStringLiteral("alice"), QStringLiteral("first"));
        QCOMPARE(Test::runInitialize(restarted), QList<bool> { false });
        QVERIFY(restarted->e2e()->isInitialized());
        QCOMPARE(restarted->e2e()->getMnemonic(), e2e->getMnemonic());
        const QList<LoggedRequest> requests = e2eRequests();
        // Exactly two reads, certificate first and wrapped key second; a third request would mean
        // that the restart uploaded or created something.
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests.at(0).method == "GET" && requests.at(0).path.endsWith(QLatin1String("/public-key")));
        QVERIFY(requests.at(1).method == "GET" && requests.at(1).path.endsWith(QLatin1String("/private-key")));

        // The server lost the wrapped key, or both: the keychain's copy may be the only one left,
        // so it stays, the account still decrypts, and the keys go back to the server on request.
        const QByteArray wrapped = _server.encryptionPrivateKey(QStringLiteral("alice"));
        // The first round removes only the wrapped key, the second the certificate as well. Each
        // round empties the server again, so a key found there afterwards must come from
        // storeKeysOnServer.
        for (const bool certificateLostToo : { false, true }) {
            _server.setEncryptionKeys(QStringLiteral("alice"), certificateLostToo ? QByteArray() : certificate, {});
            AccountPtr third = newAccount(QStringLiteral("alice"), QStringLiteral("first"));
            QSignalSpy forgotten(third->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
            QSignalSpy missing(third->e2e(), &ClientSideEncryption::keysMissingOnServerChanged);
            QCOMPARE(Test::runInitialize(third), QList<bool> { false });
            QVERIFY(forgotten.isEmpty());
            // One change, from present to missing; a repeated signal would fail here.
            QCOMPARE(missing.size(), 1);
            QVERIFY(third->e2e()->keysMissingOnServer());
            QVERIFY(third->e2e()->isInitialized());
            QCOMPARE(third->e2e()->getPrivateKey(), e2e->getPrivateKey());
            for (const char *suffix : { "_e2e-certificate", "_e2e-private", "_e2e-mnemonic" })
                QVERIFY(!Test::readRawKeychainEntry(entryKey(third, suffix)).data.isEmpty());

            QSignalSpy stored(third->e2e(), &ClientSideEncryption::keysStoredOnServer);
            third->e2e()->storeKeysOnServer(third);
            QVERIFY(stored.wait(20000));
            QCOMPARE(stored.first().first().toBool(), true);
            QVERIFY(!third->e2e()->keysMissingOnServer());
            QCOMPARE(_server.encryptionCertificate(QStringLiteral("alice")), certificate);
            const QByteArray rewrapped = _server.encryptionPrivateKey(QStringLiteral("alice"));
            QVERIFY(!rewrapped.isEmpty());
            QVERIFY(rewrapped != wrapped); // a fresh salt
        }
        {
            // Another device gets the key stored again with the same phrase.
            AccountPtr other = newAccount(QStringLiteral("alice"), QStringLiteral("alice-other"));
            // Limited to this block so that its timer stops with it and cannot answer a dialog of
            // a later step.
            DialogScript script(PassphraseDialog, { e2e->getMnemonic() });
            QCOMPARE(Test::runInitialize(other), QList<bool> { false });
            QVERIFY(other->e2e()->isInitialized());
            QCOMPARE(other->e2e()->getPrivateKey(), e2e->getPrivateKey());
        }
        _server.setEncryptionKeys(QStringLiteral("alice"), certificate, wrapped);
        // With both parts back on the server a restart no longer reports missing keys.
        AccountPtr fourth = newAccount(QStringLiteral("alice"), QStringLiteral("first"));
        QCOMPARE(Test::runInitialize(fourth), QList<bool> { false });
        QVERIFY(!fourth->e2e()->keysMissingOnServer());
        _server.setEncryptionKeys(QStringLiteral("alice"), certificate, wrapped);
    }

    // Another device types the phrase: case and spaces do not matter; a wrong one brings the
    // dialog back with what was typed; cancelling forgets.
    void otherDeviceTypesThePhrase()
    {
        AccountPtr first = newAccount(QStringLiteral("bob"));
        // Expects that bob has no keys yet. If ensureBobSecondDevice ran earlier, the server would
        // already hold some and this would not be a first device, so this test has to stay ahead
        // of those that call the helper.
        QCOMPARE(Test::runInitialize(first), QList<bool> { true });
        const QString phrase = first->e2e()->getMnemonic();
        // The sloppy form is listed separately because the client keeps the phrase as typed, and
        // the log search would not match upper case or extra spaces against the original.
        _secrets << phrase << sloppy(phrase) << Test::pemBodyLines(first->e2e()->getPrivateKey());

        AccountPtr second = newAccount(QStringLiteral("bob"), QStringLiteral("bob-second"));
        // Twelve words like a real phrase, so it is refused for not unwrapping the key rather than
        // for its length.
        const QString wrong
            = QStringLiteral("abandon ability able about above absent absorb abstract absurd abuse access accident");
        {
            DialogScript script(PassphraseDialog, { wrong, sloppy(phrase) });
            QCOMPARE(Test::runInitialize(second), QList<bool> { false });
            // The first dialog opens empty, the second with the rejected text, so the user can
            // correct it instead of typing it again.
            QCOMPARE(script.prefilled, QStringList({ QString(), wrong }));
            // The dialog comes back as it was, with what was typed.
            QCOMPARE(script.labels.size(), 2);
            QCOMPARE(script.labels.at(1), script.labels.at(0));
        }
        ClientSideEncryption *e2e = second->e2e();
        QVERIFY(e2e->isInitialized());
        QCOMPARE(e2e->getMnemonic(), sloppy(phrase)); // kept as typed
        QCOMPARE(e2e->getCertificate(), first->e2e()->getCertificate());
        QCOMPARE(Test::readKey(e2e->getPrivateKey()) != nullptr, true);
        // These entries are what ensureBobSecondDevice looks for later; when they exist it skips
        // its own set-up.
        QCOMPARE(Test::readRawKeychainEntry(entryKey(second, "_e2e-private")).data, e2e->getPrivateKey());
        QCOMPARE(Test::readRawKeychainEntry(entryKey(second, "_e2e-certificate")).data, e2e->getCertificate().toPem());
        QCOMPARE(QString::fromUtf8(Test::readRawKeychainEntry(entryKey(second, "_e2e-mnemonic")).data), sloppy(phrase));

        // A fresh id has nothing in the keychain, so the phrase has to be asked for again although
        // bob already has two devices.
        AccountPtr third = newAccount(QStringLiteral("bob"));
        DialogScript cancel(PassphraseDialog, { std::nullopt });
        QSignalSpy forgotten(third->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        QCOMPARE(Test::runInitialize(third), QList<bool> { false });
        QCOMPARE(cancel.shown(), 1);
        QVERIFY(!third->e2e()->isInitialized());
        // Waits instead of checking at once, because forgetting may finish after the set-up has
        // reported its end.
        QTRY_VERIFY(!forgotten.isEmpty());
        QVERIFY(third->e2e()->getPrivateKey().isEmpty());
        QVERIFY(third->e2e()->getCertificate().isNull());

        // A program without windows has no one to ask: as good as a cancel, and no dialog shown.
        AccountPtr fourth = newAccount(QStringLiteral("bob"), QStringLiteral("bob-windowless"));
        // Would cancel and count a dialog if one appeared after all, so a failure shows up as a
        // count and not as a blocked test.
        DialogScript unasked(PassphraseDialog, { std::nullopt });
        EncryptionPrompts::setInstance(nullptr);
        const QList<bool> windowless = Test::runInitialize(fourth);
        // Restored before the checks, since a failing QCOMPARE returns at once and would leave the
        // following tests without dialogs.
        EncryptionDialogs::install();
        QCOMPARE(windowless, QList<bool> { false });
        QCOMPARE(unasked.shown(), 0);
        QVERIFY(!fourth->e2e()->isInitialized());
        QVERIFY(fourth->e2e()->getPrivateKey().isEmpty());
    }

    // `derivation` is an index into the `derivations` array of the test: 0 is generatePassword, 1
    // and 2 are the deprecated functions. Every row has its own user, so no row finds keys or
    // keychain entries of another.
    void olderWrappedKeysUnwrap_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("derivation");
        QTest::addColumn<bool>("legacySeparator");
        QTest::newRow("SHA-1, 600000 rounds") << "carol" << 1 << false;
        QTest::newRow("SHA-1, 1024 rounds") << "dave" << 2 << false;
        QTest::newRow("SHA-1, 1024 rounds, fA== separators") << "erin" << 2 << true;
        QTest::newRow("SHA-256, fA== separators") << "frank" << 0 << true;
    }

    void olderWrappedKeysUnwrap()
    {
        QFETCH(QString, user);
        QFETCH(int, derivation);
        QFETCH(bool, legacySeparator);
        using Derive = QByteArray (*)(const QString &, const QByteArray &);
        // The order has to match the numbers in the data rows.
        const Derive derivations[] = { EncryptionHelper::generatePassword,
            EncryptionHelper::deprecatedSha1GeneratePassword, EncryptionHelper::deprecatedGeneratePassword };
        const QString phrase = WordList::getRandomWords(12).join(QLatin1Char(' '));
        _secrets << phrase;
        QByteArray keyPem;
        storeFixtureKeys(user, phrase, derivations[derivation], legacySeparator, &keyPem);
        // Read after the separators were replaced, so the comparison at the end is with exactly
        // what the client was given.
        const QByteArray wrapped = _server.encryptionPrivateKey(user);

        AccountPtr account = newAccount(user);
        DialogScript script(PassphraseDialog, { phrase });
        QCOMPARE(Test::runInitialize(account), QList<bool> { false });
        // One dialog means that the right phrase was accepted at the first attempt, whichever
        // derivation and separator the key was wrapped with.
        QCOMPARE(script.shown(), 1);
        QVERIFY(account->e2e()->isInitialized());
        QCOMPARE(account->e2e()->getPrivateKey(), keyPem);
        QCOMPARE(_server.encryptionPrivateKey(user), wrapped); // nothing is wrapped anew
    }

    // Certificates signed before the server replaced its signing key fail the check: one more
    // try, then the attempt ends with everything forgotten.
    void replacedSigningKeyEnds()
    {
        QByteArray keyPem;
        storeFixtureKeys(
            QStringLiteral("grace"), QStringLiteral("some words"), EncryptionHelper::generatePassword, false, &keyPem);
        // Has to follow storeFixtureKeys, so that grace's certificate carries a signature of the
        // old key. The new key stays in use for the tests after this one.
        _server.replaceEncryptionSigningKey();
        _server.clearRequestLog();
        AccountPtr account = newAccount(QStringLiteral("grace"));
        DialogScript script(PassphraseDialog, { std::nullopt });
        QCOMPARE(Test::runInitialize(account), QList<bool> { false });
        // The certificate is rejected before the phrase is asked for, so the scripted cancel is
        // never used.
        QCOMPARE(script.shown(), 0);
        QVERIFY(!account->e2e()->isInitialized());
        QVERIFY(account->e2e()->getCertificate().isNull());
        int certificateRequests = 0;
        for (const LoggedRequest &request : e2eRequests())
            certificateRequests += request.method == "GET" && request.path.endsWith(QLatin1String("/public-key"));
        // Each matching request adds one: the first try and the single repeat.
        QCOMPARE(certificateRequests, 2);
    }

    void secondInitializeWhileRunningStartsNothing()
    {
        // The keys must already be in the keychain, so that the set-up needs no phrase and its
        // requests can be counted.
        ensureBobSecondDevice();
        // A failed check inside the helper does not end this function, so it stops here itself.
        if (QTest::currentTestFailed())
            return;
        // The helper may have sent requests of its own, which must not enter the count below.
        _server.clearRequestLog();
        AccountPtr account = newAccount(QStringLiteral("bob"), QStringLiteral("bob-second"));
        DialogScript unexpected(PassphraseDialog, { std::nullopt });
        QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
        account->e2e()->initialize(nullptr, account);
        account->e2e()->initialize(nullptr, account);
        QVERIFY(finished.wait(20000));
        // Gives a second run time to report; the wait has to time out.
        QVERIFY(!finished.wait(300));
        QCOMPARE(finished.size(), 1);
        // The same two reads as one ordinary restart; two runs side by side would have sent more.
        QCOMPARE(e2eRequests().size(), 2);
        QCOMPARE(unexpected.shown(), 0);
    }

    // The account has no credentials, so the certificate and key are put straight into memory. The
    // signal is counted without waiting, which requires forgetSensitiveData to emit it before it
    // returns.
    void forgetWithoutCredentialsClearsMemory()
    {
        const Test::PemPair pair = Test::makeCertificate("nobody", -1, 30);
        AccountPtr account = Account::create();
        account->e2e()->setCertificate(QSslCertificate(pair.certificatePem, QSsl::Pem));
        account->e2e()->setPrivateKey(pair.keyPem);
        QSignalSpy forgotten(account->e2e(), &ClientSideEncryption::sensitiveDataForgotten);
        account->e2e()->forgetSensitiveData(account);
        QCOMPARE(forgotten.size(), 1);
        QVERIFY(account->e2e()->getPrivateKey().isEmpty());
        QVERIFY(account->e2e()->getCertificate().isNull());
    }

    // Only certificates the server signed for the very user they are asked for count.
    void otherUsersCertificates()
    {
        AccountPtr account = newAccount(QStringLiteral("alice"), QStringLiteral("first"));
        QByteArray unused;
        // Signed here and not taken from an earlier test, because replacedSigningKeyEnds changes
        // the server's signing key and certificates signed before that no longer pass the check.
        const QByteArray carolsPem
            = _server.signEncryptionRequest(QStringLiteral("carol"), Test::makeSigningRequest("carol", &unused));
        _server.addUser(QStringLiteral("henry"), Password);
        _server.addUser(QStringLiteral("ivan"), Password);
        _server.setEncryptionKeys(QStringLiteral("henry"), carolsPem, {}); // signed, but for carol
        _server.setEncryptionKeys(QStringLiteral("ivan"), Test::makeCertificate("ivan", -1, 30).certificatePem,
            {}); // not signed by the server

        QSignalSpy fetched(account->e2e(), &ClientSideEncryption::certificatesFetchedFromServer);
        // One user for each case: carol's certificate is good, henry holds one issued for carol,
        // ivan's is self-signed, and nobody is not a user of the server. Bad entries are left out
        // of the result and do not make the whole request fail.
        account->e2e()->getUsersPublicKeyFromServer(account,
            { QStringLiteral("carol"), QStringLiteral("henry"), QStringLiteral("ivan"), QStringLiteral("nobody") });
        QVERIFY(fetched.wait(10000));
        const auto results = fetched.first().at(0).value<QHash<QString, CorvathSslCertificate>>();
        QCOMPARE(results.keys(), QStringList { QStringLiteral("carol") });
        QCOMPARE(results.value(QStringLiteral("carol")).get().toPem(), carolsPem);
    }

    void otherUsersCertificateInKeychain()
    {
        AccountPtr account = newAccount(QStringLiteral("alice"), QStringLiteral("first"));
        // Self-signed on purpose of a plain round trip: what was written has to come back
        // unchanged, without a server signature being required.
        const QSslCertificate certificate(Test::makeCertificate("carol", -1, 30).certificatePem, QSsl::Pem);
        QSignalSpy written(account->e2e(), &ClientSideEncryption::certificateWriteComplete);
        account->e2e()->writeCertificate(account, QStringLiteral("carol"), certificate);
        // Reading starts only after the write has been reported complete, otherwise the entry
        // might not exist yet.
        QVERIFY(written.wait(10000));
        QSignalSpy read(account->e2e(), &ClientSideEncryption::certificateFetchedFromKeychain);
        account->e2e()->fetchCertificateFromKeyChain(account, QStringLiteral("carol"));
        QVERIFY(read.wait(10000));
        QCOMPARE(read.first().at(0).value<QSslCertificate>(), certificate);
        // The entry is keyed by the other user's name in the place where entryKey puts the account
        // id, so it does not depend on which account of this server wrote it.
        QVERIFY(
            !Test::readRawKeychainEntry(AbstractCredentials::keychainKey(account->url().toString(),
                                            QStringLiteral("carol_e2e-certificate_sharing"), QStringLiteral("carol")))
                 .data.isEmpty());
    }

    // Has to stay the last test, because a test declared after it would run later and its log
    // lines and secrets would go unchecked.
    void noSecretInTheLog()
    {
        QVERIFY(everyLogLine);
        // Alone, the log holds no set-up yet: make one whose secrets must stay out of it.
        if (_secrets.isEmpty())
            ensureBobSecondDevice();
        // With an empty list the search below would find nothing and pass without having checked
        // anything.
        QVERIFY(!_secrets.isEmpty());
        // Debug lines were kept, so the check below saw them.
        QVERIFY(Test::keptDebugLine(QStringLiteral("Passphrase Generated")));
        const QString line = Test::lineWithSecret(_secrets);
        // On failure the start of the offending line is printed, cut to 300 characters, to show
        // which message leaked.
        QVERIFY2(line.isEmpty(), qPrintable(line.left(300)));
    }
};

TLN_TEST_WIDGETS_MAIN(TestClientSideEncryption)
#include "tst_clientsideencryption.moc"
