// Keeps a sync journal open, as a program that syncs its folder does, until its standard input
// closes. Prints "held" once the journal is open. For the tests of a folder another program syncs.
#include "syncjournaldb.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    TLN::SyncJournalDb journal(QString::fromLocal8Bit(argv[1]));
    if (!journal.open())
        return 3;
    std::puts("held");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) { }
    journal.close();
    return 0;
}
