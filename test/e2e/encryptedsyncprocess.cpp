// One sync run of a folder with encrypted folders, as a process of its own, for the tests that
// kill it from outside. The account's keys come from the session's keychain, where the test that
// starts it has set them up for the same account.
//
//   encryptedsyncprocess BASE-URL ACCOUNT-ID USER PASSWORD CAPABILITIES-JSON LOCAL-FOLDER JOURNAL
//
// Exits 0 after a successful run, 1 after a failed one, 2 when the keys could not be loaded.
#include "clientsideencryption.h"
#include "common/syncjournaldb.h"
#include "httptestaccount.h"
#include "syncengine.h"
#include "testenvironment.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>

#include <cstdio>

using namespace TLN;

int main(int argc, char *argv[])
{
    Test::TestEnvironment::setUp();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 8) {
        std::fprintf(stderr, "usage: encryptedsyncprocess BASE ID USER PASSWORD CAPABILITIES LOCAL JOURNAL\n");
        return 64;
    }
    QFile capabilities(args.at(5));
    if (!capabilities.open(QIODevice::ReadOnly))
        return 64;
    AccountPtr account = Test::makeHttpAccount(
        QUrl(args.at(1)), args.at(2), new Test::AskingCredentials(args.at(3), args.at(4)), args.at(3));
    account->setCapabilities(QJsonDocument::fromJson(capabilities.readAll()).toVariant().toMap());

    QSignalSpy initialized(account->e2e(), &ClientSideEncryption::initializationFinished);
    account->e2e()->initialize(nullptr, account);
    if ((initialized.isEmpty() && !initialized.wait(60000)) || !account->e2e()->canEncrypt())
        return 2;

    SyncJournalDb journal(args.at(7));
    SyncEngine engine(account, args.at(6), SyncOptions(), QStringLiteral("/"), &journal);
    QSignalSpy finished(&engine, &SyncEngine::finished);
    engine.startSync();
    if (finished.isEmpty() && !finished.wait(120000))
        return 1;
    std::printf("run finished\n");
    return finished.first().first().toBool() ? 0 : 1;
}
