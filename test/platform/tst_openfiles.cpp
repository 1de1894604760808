/*
 * Checks the search for processes that hold a file open, using this process as the holder, and the
 * opening of a file for reading at a given offset. The second part renames and deletes the file
 * while its descriptor is in use.
 */
#include "platform/openfiles.h"
#include "platform/sharedread.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtTest>

#include <unistd.h>

using namespace TLN::Platform;

class TestOpenFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testFindsThisProcess()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString path = dir + "/held.txt";
        QVERIFY(TLN::Test::writeFile(path, "x"));
        // Nothing may hold the file yet, or the single holder expected below would prove nothing.
        QVERIFY(processesHoldingFile(path).isEmpty());

        QFile held(path);
        QVERIFY(held.open(QIODevice::ReadOnly));
        const auto holders = processesHoldingFile(path);
        QCOMPARE(holders.size(), 1);
        QCOMPARE(holders.first().processId, quint32(::getpid()));
        QCOMPARE(holders.first().executableName, QFileInfo(QCoreApplication::applicationFilePath()).fileName());

        // Found through another name of the same file, too.
        QVERIFY(QFile::link(path, dir + "/alias"));
        // On Unix QFile::link() makes a symbolic link, so the search has to compare the file
        // reached and not the path text.
        QCOMPARE(processesHoldingFile(dir + "/alias").size(), 1);

        held.close();
        QVERIFY(processesHoldingFile(path).isEmpty());
        QVERIFY(processesHoldingFile(dir + "/missing").isEmpty());
    }

    void testSharedRead()
    {
        const QString dir = TLN::Test::TestEnvironment::makeTempDir();
        const QString path = dir + "/data";
        QVERIFY(TLN::Test::writeFile(path, "0123456789"));
        int error = -1;
        const int fd = openSharedRead(path, 4, &error);
        QVERIFY(fd >= 0);
        QCOMPARE(error, 0);
        QFile file;
        // AutoCloseHandle hands the descriptor to the QFile, whose close() then closes it; the
        // descriptor opened further down is closed by hand.
        QVERIFY(file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        // Others may rename and delete the file while it is read.
        QVERIFY(QFile::rename(path, dir + "/renamed"));
        QVERIFY(QFile::remove(dir + "/renamed"));
        // Reading starts at offset 4, so "0123" is left out. The data outlives the deletion
        // because the descriptor is still open.
        QCOMPARE(file.readAll(), QByteArray("456789"));
        file.close();

        QVERIFY(TLN::Test::writeFile(path, "abc"));
        // An offset of 100 in a file of 3 bytes is no error: the call still returns a descriptor.
        const int beyond = openSharedRead(path, 100, &error);
        QVERIFY(beyond >= 0);
        ::close(beyond);
        QCOMPARE(openSharedRead(dir + "/missing", 0, &error), -1);
        QCOMPARE(error, ENOENT);
    }
};

TLN_TEST_MAIN(TestOpenFiles)
#include "tst_openfiles.moc"
