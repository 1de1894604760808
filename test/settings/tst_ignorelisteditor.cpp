// The exclusion list editor: what it reads, what it writes back, and what a failed write leaves.

#include "configfile.h"
#include "folderman.h"
#include "ignorelisteditor.h"
#include "ignorelisttablewidget.h"
#include "messageboxanswer.h"
#include "testenvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

using namespace TLN;

namespace {

// These tests check how exclusion patterns travel between a file, the table widget and the editor
// dialog around it. The format tests load a file into a bare table and compare the bytes it would
// write back, while the editor tests put a known list in the user's file, press the dialog's
// buttons and read the file again. The last test makes writing impossible and looks for a warning
// and an untouched file. Warnings are answered by a handler that must be set up before the write
// that triggers them.
QByteArray roundTrip(const QByteArray &contents)
{
    const QString path = Test::TestEnvironment::makeTempDir(QStringLiteral("list")) + QStringLiteral("/exclude.lst");
    Test::writeFile(path, contents);
    IgnoreListTableWidget table;
    table.loadPatternFile(path);
    return table.serializedPatterns();
}

// findChild() searches all levels below the widget, so the same helper serves a bare table widget
// and the whole editor dialog.
QTableWidget *tableOf(QWidget *w)
{
    return w->findChild<QTableWidget *>(QStringLiteral("tableWidget"));
}

} // namespace

// Nothing resets the user's list between tests, so each test that opens the editor writes its own
// contents to _userList first.
class TestIgnoreListEditor : public QObject
{
    Q_OBJECT

    QString _userList;

private Q_SLOTS:
    // The configuration folder is switched before the list's path is asked for, so the path is
    // taken with the temporary folder in effect.
    void initTestCase()
    {
        ConfigFile::setConfDir(Test::TestEnvironment::makeTempDir(QStringLiteral("config")));
        _userList = ConfigFile().excludeFile(ConfigFile::UserListScope);
    }

    void fileFormat_data()
    {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("plain patterns") << QByteArray("*.tmp\n~*\n") << QByteArray("*.tmp\n~*\n");
        QTest::newRow("deletable keeps its mark") << QByteArray("]*.bak\n") << QByteArray("]*.bak\n");
        // The line \#*# is dropped along with comments and blank lines, although an escaped hash
        // normally marks a pattern, as the next row shows with \#notes.
        QTest::newRow("comments and blank lines drop")
            << QByteArray("# a comment\n\n*.o\n\\#*#\n") << QByteArray("*.o\n");
        QTest::newRow("escaped hash stays escaped") << QByteArray("\\#notes\n") << QByteArray("\\#notes\n");
        // No backslash is needed here: the leading ] already keeps the hash from being the first
        // character, so the line cannot be taken for a comment.
        QTest::newRow("deletable escaped hash") << QByteArray("]#draft\n") << QByteArray("]#draft\n");
        // A missing final line feed must not cost the last pattern its last character, and writing
        // adds the line feed.
        QTest::newRow("last line without line feed")
            << QByteArray("a\nlast pattern") << QByteArray("a\nlast pattern\n");
        QTest::newRow("blanks are part of the pattern") << QByteArray(" spaced \n") << QByteArray(" spaced \n");
        QTest::newRow("utf-8") << QByteArray("B\xc3\xa4r*\n") << QByteArray("B\xc3\xa4r*\n");
    }

    void fileFormat()
    {
        QFETCH(QByteArray, contents);
        QTEST(roundTrip(contents), "written");
    }

    void aHashPatternTypedByTheUserIsEscaped()
    {
        IgnoreListTableWidget table;
        table.appendPattern(QStringLiteral("#hash"), false, false);
        // appendPattern() returns the row of the new pattern, so the second one gives 1. Being
        // deletable, it is written as ]#del, while the plain one needs the backslash.
        const int deletable = table.appendPattern(QStringLiteral("#del"), true, false);
        QCOMPARE(deletable, 1);
        QCOMPARE(table.serializedPatterns(), QByteArray("\\#hash\n]#del\n"));
    }

    void removeButtonsFollowTheRows()
    {
        IgnoreListTableWidget table;
        auto *removeAll = table.findChild<QPushButton *>(QStringLiteral("removeAllPushButton"));
        auto *remove = table.findChild<QPushButton *>(QStringLiteral("removePushButton"));
        QVERIFY(!remove->isEnabled());
        // Only "system" is added as read-only. It lands in row 0 and makes four rows in all, one
        // more than the three at which "remove all" is switched off.
        for (const char *pattern : { "system", "a", "b", "c" })
            table.appendPattern(QString::fromLatin1(pattern), false, qstrcmp(pattern, "system") == 0);
        QVERIFY(removeAll->isEnabled());

        QTableWidget *t = tableOf(&table);
        t->setCurrentCell(0, 0);
        QVERIFY2(!remove->isEnabled(), "a read-only row cannot be removed alone");
        t->setCurrentCell(3, 0);
        QVERIFY(remove->isEnabled());
        // Removes "c" and leaves three rows. The button goes by the number of rows and not by
        // their kind: "a" and "b" could still be removed one by one. Three is also the number of
        // built-in rows the editor starts with.
        remove->click();
        QCOMPARE(t->rowCount(), 3);
        QVERIFY2(!removeAll->isEnabled(), "three rows left, whatever they are");
        table.appendPattern(QStringLiteral("d"), false, false);
        QVERIFY(removeAll->isEnabled());
        // This empties the table completely, the read-only row included.
        removeAll->click();
        QCOMPARE(t->rowCount(), 0);
        QCOMPARE(table.serializedPatterns(), QByteArray());
    }

    void editorShowsBuiltInRowsAndWritesOnOk()
    {
        Test::writeFile(_userList, "# mine\n]*.part\n");
        auto editor = std::make_unique<IgnoreListEditor>();
        QTableWidget *t = tableOf(editor.get());
        // Three built-in rows come first, then the single pattern from the file at index 3; the
        // comment line gets no row.
        QCOMPARE(t->rowCount(), 4);
        QCOMPARE(t->item(0, 0)->text(), QStringLiteral(".lowsync_journal.db*"));
        QVERIFY(!(t->item(0, 0)->flags() & Qt::ItemIsEnabled));
        QVERIFY(t->item(0, 0)->toolTip().contains(
            QDir::toNativeSeparators(ConfigFile().excludeFile(ConfigFile::SystemListScope))));
        QCOMPARE(t->item(3, 0)->text(), QStringLiteral("*.part"));
        QCOMPARE(t->item(3, 1)->checkState(), Qt::Checked);
        QVERIFY2(editor->findChild<QCheckBox *>(QStringLiteral("syncHiddenFilesCheckBox"))->isChecked(),
            "without folders hidden files are synced");

        // Only the user's pattern is written. The built-in rows stay out of the file, and the
        // comment is lost because the table never held it.
        editor->accept();
        QCOMPARE(Test::readFile(_userList), QByteArray("]*.part\n"));
    }

    void restoreDefaultsThenCancelLeavesTheFile()
    {
        const QByteArray before("mine-only\n");
        Test::writeFile(_userList, before);
        auto editor = std::make_unique<IgnoreListEditor>();
        auto *box = editor->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        // Restoring changes only the table. The file is written when the dialog is accepted, which
        // is why Cancel can still undo it.
        box->button(QDialogButtonBox::RestoreDefaults)->click();
        QTableWidget *t = tableOf(editor.get());
        QVERIFY(t->rowCount() > 3);
        QVERIFY2(t->item(3, 0)->flags() & Qt::ItemIsEnabled, "restored system patterns become editable");
        box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(Test::readFile(_userList), before);
    }

    void restoreDefaultsThenOkCopiesTheSystemList()
    {
        Test::writeFile(_userList, "mine-only\n");
        auto editor = std::make_unique<IgnoreListEditor>();
        auto *box = editor->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        box->button(QDialogButtonBox::RestoreDefaults)->click();
        box->button(QDialogButtonBox::Ok)->click();
        // The expected bytes come from loading the system list through the same table, so dropped
        // comments and escaping affect both sides alike.
        IgnoreListTableWidget expected;
        expected.loadPatternFile(ConfigFile().excludeFile(ConfigFile::SystemListScope));
        // Guards the comparison below, which would also succeed if both lists were empty.
        QVERIFY(!expected.serializedPatterns().isEmpty());
        QCOMPARE(Test::readFile(_userList), expected.serializedPatterns());
    }

    void aFailedWriteWarnsAndKeepsTheOldFile()
    {
        const QString dir = Test::TestEnvironment::makeTempDir(QStringLiteral("blocked"));
        // A file where the list's folder should be: no one can write there, root included.
        Test::writeFile(dir + QStringLiteral("/not-a-folder"), "plain file");
        const QString list = dir + QStringLiteral("/not-a-folder/exclude.lst");
        IgnoreListTableWidget table;
        table.appendPattern(QStringLiteral("new"), false, false);
        QString text;
        // The text is compared right after the write returns, with no waiting, so the box has to
        // be answered while the call is still running.
        Test::answerBox(QString(), QStringLiteral("OK"), [&text](QMessageBox *box) { text = box->text(); });
        table.slotWriteIgnoreFile(list);
        QCOMPARE(text, QStringLiteral("Cannot write changes to \"%1\".").arg(list));

        if (::geteuid() == 0)
            return; // root writes into read-only folders
        // The second case has an existing list in a folder that is made read-only. The file itself
        // could still be opened for writing, so a failure here shows that saving needs to create
        // something in the folder and does not overwrite the list in place.
        const QString kept = dir + QStringLiteral("/kept.lst");
        Test::writeFile(kept, "old\n");
        ::chmod(QFile::encodeName(dir).constData(), 0500);
        bool warned = false;
        Test::answerBox(QString(), QStringLiteral("OK"), [&warned](QMessageBox *) { warned = true; });
        table.slotWriteIgnoreFile(kept);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        // Checked only after the folder is writable again, because a failing QVERIFY leaves the
        // function at once and would leave a folder whose contents cannot be removed.
        QVERIFY(warned);
        QCOMPARE(Test::readFile(kept), QByteArray("old\n"));
    }
};

TLN_TEST_WIDGETS_MAIN(TestIgnoreListEditor)
#include "tst_ignorelisteditor.moc"
