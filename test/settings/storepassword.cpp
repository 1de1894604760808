// Stores an account's password in the keychain the way the tray program reads it, for scripts
// that start the real program with a prepared account (scripts/screenshots.sh).
// Usage: tln-store-password URL USER ACCOUNT_ID (the password is read from standard input)

#include "creds/abstractcredentials.h"

#include <QCoreApplication>
#include <QTextStream>

#include <qt6keychain/keychain.h>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fputs("usage: tln-store-password URL USER ACCOUNT_ID < password\n", stderr);
        return 2;
    }
    const QString password = QTextStream(stdin).readLine();
    // The key carries the program's name, as the program itself makes it.
    QCoreApplication::setApplicationName(QStringLiteral("Tolvane"));
    const QString key = TLN::AbstractCredentials::keychainKey(args.at(1), args.at(2), args.at(3));
    QKeychain::WritePasswordJob job(QStringLiteral("Tolvane"));
    job.setAutoDelete(false);
    job.setKey(key);
    job.setTextData(password);
    QObject::connect(&job, &QKeychain::Job::finished, &app, &QCoreApplication::quit);
    job.start();
    app.exec();
    if (job.error() != QKeychain::NoError) {
        std::fprintf(stderr, "tln-store-password: %s\n", qPrintable(job.errorString()));
        return 1;
    }
    return 0;
}
