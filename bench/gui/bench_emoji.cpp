// The status emoji catalogue: what building its eight tables costs at start-up, and what the
// picker's reads of the model cost. Prints figures; asserts nothing about time.

#include "emojimodel.h"
#include "emojitablerows.h"
#include "emojitables.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

using namespace TLN;

namespace {

struct Rows
{
    const EmojiTableRows::Row *rows;
    int count;
};

double buildAllTablesMs(int rounds)
{
    const Rows all[] = {
        { EmojiTableRows::people, EmojiTableRows::peopleCount },
        { EmojiTableRows::nature, EmojiTableRows::natureCount },
        { EmojiTableRows::food, EmojiTableRows::foodCount },
        { EmojiTableRows::activity, EmojiTableRows::activityCount },
        { EmojiTableRows::travel, EmojiTableRows::travelCount },
        { EmojiTableRows::objects, EmojiTableRows::objectsCount },
        { EmojiTableRows::symbols, EmojiTableRows::symbolsCount },
        { EmojiTableRows::flags, EmojiTableRows::flagsCount },
    };
    qsizetype rows = 0;
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < rounds; ++round) {
        for (const Rows &table : all)
            rows += EmojiTables::buildTable(table.rows, table.count).size();
    }
    const double ms = clock.nsecsElapsed() / 1e6 / rounds;
    std::printf("building the eight tables (%lld rows): %.3f ms a time, over %d rounds\n",
        qlonglong(rows / rounds), ms, rounds);
    return ms;
}

void readModel(const QString &category, int reads)
{
    EmojiModel model;
    model.setCategory(category);
    qsizetype elements = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < reads; ++i)
        elements += model.model().size();
    std::printf("reading model on %-8s (%lld elements): %.3f us a read, over %d reads\n", qPrintable(category),
        qlonglong(elements / reads), clock.nsecsElapsed() / 1e3 / reads, reads);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir store;
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, store.path());

    buildAllTablesMs(200);
    readModel(QStringLiteral("people"), 100000);
    readModel(QStringLiteral("flags"), 100000);

    // The history is read from the settings store on every read: fill it as a keen user would.
    EmojiModel filler;
    for (int i = 0; i < 50; ++i)
        filler.emojiUsed(EmojiTables::people.at(i));
    readModel(QStringLiteral("history"), 2000);
    return 0;
}
