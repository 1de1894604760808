// The emoji model: categories, and the history of used emoji in the default settings store.

#include "testenvironment.h"
#include "configfile.h"
#include "emoji.h"
#include "emojimodel.h"
#include "emojitables.h"
#include "theme.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN;

namespace {

Emoji emojiOf(const QVariant &value)
{
    // A value of another type gives a default Emoji, whose text is empty; the damaged-history test
    // relies on that to spot bad entries.
    return value.value<Emoji>();
}

QStringList textsOf(const QVariantList &list)
{
    QStringList texts;
    for (const QVariant &value : list)
        texts.append(emojiOf(value).unicode);
    return texts;
}

QVariant emojiValue(const char *text, const char *shortname)
{
    return QVariant::fromValue(Emoji(QString::fromUtf8(text), QString::fromLatin1(shortname)));
}

} // namespace

// The tests share one settings store under _dir, which init() empties, and each test makes its own
// models, so nothing carries over between them.
class TestEmojiModel : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    QString _configFile;

    // A default QSettings opens the store the model uses, so the path is right only after
    // initTestCase() has set the format, the domain and the application name.
    QString historyFile() const { return QSettings().fileName(); }

    void writeHistoryFile(const QByteArray &contents)
    {
        QFile file(historyFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // setPath() has no effect on QSettings objects that exist already, so it comes before
        // anything here opens one.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, _dir.path() + QStringLiteral("/xdg"));
        // As the program starts: the configuration makes INI the default format, and the store is
        // named by the organisation domain and the application name.
        ConfigFile::setConfDir(_dir.path() + QStringLiteral("/conf"));
        ConfigFile config;
        // Writing a value makes the configuration file exist, so that
        // historyIsStoredInItsOwnFile() has something to compare.
        config.setRemotePollInterval(std::chrono::milliseconds(45000));
        _configFile = config.configFile();
        QCoreApplication::setOrganizationDomain(QStringLiteral("org.tolvane"));
        QCoreApplication::setApplicationName(Theme::instance()->appName());
    }

    // Runs before each test, so that none sees the history of another; sync() takes the emptying
    // to the file at once.
    void init()
    {
        QSettings settings;
        settings.clear();
        settings.sync();
    }

    void historyStartsEmpty()
    {
        EmojiModel model;
        QVERIFY(model.history().isEmpty());
        QVERIFY(model.model().isEmpty());
    }

    void useMovesToTheFrontOnce()
    {
        EmojiModel model;
        QSignalSpy historyChanged(&model, &EmojiModel::historyChanged);
        // Switches away from the history before the modelChanged spy exists, so the switch itself
        // isn't counted.
        model.setCategory(QStringLiteral("people"));
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);
        const QVariant a = emojiValue("\U0001F600", ":grinning:");
        const QVariant b = emojiValue("\U0001F601", ":grin:");
        model.emojiUsed(a);
        model.emojiUsed(b);
        model.emojiUsed(a);
        QCOMPARE(textsOf(model.history()), QStringList({ emojiOf(a).unicode, emojiOf(b).unicode }));
        // The third use adds no entry but changes the order, so it is told as well.
        QCOMPARE(historyChanged.size(), 3);
        QCOMPARE(modelChanged.size(), 0);

        // The same text under another short name replaces the entry.
        model.emojiUsed(emojiValue("\U0001F601", ":grin_other:"));
        const QVariantList history = model.history();
        QCOMPARE(history.size(), 2);
        QCOMPARE(emojiOf(history.first()).shortname, QStringLiteral(":grin_other:"));
    }

    void useWhileHistoryIsShownTellsOnlyTheHistory()
    {
        EmojiModel model;
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);
        QSignalSpy historyChanged(&model, &EmojiModel::historyChanged);
        model.emojiUsed(emojiValue("\U0001F600", ":grinning:"));
        QCOMPARE(historyChanged.size(), 1);
        // The model shown is the history and has grown, yet only historyChanged tells it; a view
        // of the history must listen to that signal.
        QCOMPARE(modelChanged.size(), 0);
        QCOMPARE(model.model().size(), 1);
    }

    void valueWithoutEmojiIsNotRecorded_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("invalid") << QVariant();
        // The right text in the wrong type: a string isn't taken for an emoji.
        QTest::newRow("string") << QVariant(QStringLiteral("\U0001F600"));
        QTest::newRow("empty emoji") << QVariant::fromValue(Emoji());
    }

    void valueWithoutEmojiIsNotRecorded()
    {
        QFETCH(QVariant, value);
        EmojiModel model;
        QSignalSpy historyChanged(&model, &EmojiModel::historyChanged);
        // Has to be set before the call; the test also fails if the warning never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("holds no emoji")));
        model.emojiUsed(value);
        QVERIFY(model.history().isEmpty());
        QCOMPARE(historyChanged.size(), 0);
        QVERIFY(!QSettings().contains(QStringLiteral("Editor/emojis")));
    }

    void historyIsStoredInItsOwnFile()
    {
        QFile config(_configFile);
        QVERIFY(config.open(QIODevice::ReadOnly));
        const QByteArray configBefore = config.readAll();
        // Closed so that the second open, further down, reads from the start.
        config.close();
        {
            EmojiModel model;
            model.emojiUsed(emojiValue("\U0001F600", ":grinning:"));
            model.emojiUsed(emojiValue("\U0001F1E6\U0001F1E8", ":flag_ac:"));
        }
        QVERIFY(historyFile().endsWith(QStringLiteral("/xdg/org.tolvane/") + Theme::instance()->appName() + QStringLiteral(".ini")));
        QFile ini(historyFile());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QByteArray stored = ini.readAll();
        QVERIFY(stored.contains("[Editor]"));
        QVERIFY(stored.contains("emojis=@Variant("));
        // The type is stored by name, so renaming it or moving it to another namespace would make
        // stored histories unreadable.
        QVERIFY(stored.contains("TLN::Emoji"));

        EmojiModel again;
        QCOMPARE(textsOf(again.history()), QStringList({ QString::fromUtf8("\U0001F1E6\U0001F1E8"), QString::fromUtf8("\U0001F600") }));
        QVERIFY(config.open(QIODevice::ReadOnly));
        QCOMPARE(config.readAll(), configBefore);
    }

    void damagedHistoryReadsAsItsValidEntries()
    {
        // A list with a string among the emoji.
        {
            QSettings settings;
            // Of the three entries, the string has the wrong type and the last emoji has no text;
            // only the first may come back.
            settings.setValue(QStringLiteral("Editor/emojis"),
                QVariantList { emojiValue("\U0001F600", ":grinning:"), QStringLiteral("junk"), QVariant::fromValue(Emoji()) });
        }
        QCOMPARE(textsOf(EmojiModel().history()), QStringList { QString::fromUtf8("\U0001F600") });

        // A plain string in place of the list.
        writeHistoryFile("[Editor]\nemojis=just some text\n");
        QVERIFY(EmojiModel().history().isEmpty());

        // A stored list cut short in the middle of its data.
        {
            QSettings settings;
            settings.setValue(QStringLiteral("Editor/emojis"),
                QVariantList { emojiValue("\U0001F600", ":grinning:"), emojiValue("\U0001F601", ":grin:") });
        }
        QFile ini(historyFile());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QByteArray contents = ini.readAll();
        ini.close();
        const qsizetype value = contents.indexOf("@Variant(");
        QVERIFY(value > 0);
        // Keeps the first half of the value: one that starts at 20 in a file of 220 bytes is cut
        // at 20 + 200 / 2 = 120.
        contents.truncate(value + (contents.size() - value) / 2);
        // Closes the bracket again, so the line still reads as a variant and the damage lies in
        // its data.
        contents.append(")\n");
        writeHistoryFile(contents);
        EmojiModel damaged;
        const QVariantList history = damaged.history();
        // How many entries survive the cut isn't fixed; those that do must hold text, and the
        // model must still take new ones.
        QVERIFY(history.size() <= 2);
        for (const QVariant &entry : history)
            QVERIFY(!emojiOf(entry).unicode.isEmpty());
        damaged.emojiUsed(emojiValue("\U0001F602", ":joy:"));
        QCOMPARE(emojiOf(damaged.history().first()).unicode, QString::fromUtf8("\U0001F602"));
    }

    void setCategory_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("signals");
        QTest::addColumn<int>("rows"); // -1: the history
        QTest::newRow("history again") << "history" << 0 << -1;
        QTest::newRow("flags") << "flags" << 1 << 257;
        QTest::newRow("people") << "people" << 1 << 207;
        // Names are matched by case. A name that matches no category shows the history, yet counts
        // as a change and signals once.
        QTest::newRow("wrong case") << "Flags" << 1 << -1;
        QTest::newRow("empty") << "" << 1 << -1;
        QTest::newRow("unknown") << "emoticons" << 1 << -1;
    }

    void setCategory()
    {
        QFETCH(QString, category);
        QFETCH(int, signals);
        QFETCH(int, rows);
        EmojiModel model;
        // Gives the history one row, so falling back to it differs from an empty model.
        model.emojiUsed(emojiValue("\U0001F600", ":grinning:"));
        QSignalSpy modelChanged(&model, &EmojiModel::modelChanged);
        model.setCategory(category);
        QCOMPARE(modelChanged.size(), signals);
        QCOMPARE(model.model().size(), rows < 0 ? model.history().size() : rows);
        // Setting the category that is already set must not signal again.
        model.setCategory(category);
        QCOMPARE(modelChanged.size(), signals);
    }

    void tablesAreSharedNotCopied()
    {
        EmojiModel model;
        const QVariantList first = model.people();
        const QVariantList second = model.people();
        // isSharedWith() is true only while both lists point at the same data, so a copy made on
        // the way would fail here.
        QVERIFY(first.isSharedWith(second));
        QVERIFY(first.isSharedWith(EmojiTables::people));
        model.setCategory(QStringLiteral("flags"));
        QVERIFY(model.model().isSharedWith(EmojiTables::flags));
    }

    void longHistoryKeepsEveryEntryNewestFirst()
    {
        EmojiModel model;
        for (int i = 0; i < 200; ++i)
            model.emojiUsed(EmojiTables::people.value(i).isValid() ? EmojiTables::people.at(i) : EmojiTables::nature.at(i - 207));
        const QVariantList history = model.history();
        // No entry was dropped for length. The count also needs 200 different texts, as a repeated
        // one would only move to the front.
        QCOMPARE(history.size(), 200);
        QCOMPARE(emojiOf(history.first()).unicode, emojiOf(EmojiTables::people.at(199)).unicode);
        QCOMPARE(emojiOf(history.last()).unicode, emojiOf(EmojiTables::people.at(0)).unicode);
    }
};

TLN_TEST_MAIN(TestEmojiModel)
#include "tst_emojimodel.moc"
