// The built-in emoji catalogue: the eight tables as the program builds them, the categories and
// the stream format of one emoji.

#include "testenvironment.h"
#include "emoji.h"
#include "emojicategoriesmodel.h"
#include "emojitablerows.h"
#include "emojitables.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QTextBoundaryFinder>
#include <QTest>

using namespace TLN;

namespace {

// Checks the emoji catalogue in two forms: the QVariantLists of Emoji that the program uses and
// the raw rows of UTF-8 literals, which must agree row by row. tables() pairs the two forms for
// tests that walk the whole catalogue, while tableOf() finds one list by name for the data-driven
// tests. Small helpers turn text into code points and back, so expectations can be written as
// numbers. The last tests cover the category list with its model, and how an Emoji is written to
// and read from a QDataStream.
struct Table
{
    // The key that tableOf() compares with the category column of the data-driven tests.
    const char *category;
    // Points at the program's own list instead of copying it, so the tests see exactly what the
    // program holds.
    const QVariantList *emoji;
    // A bare pointer to the first row; rowCount is the only bound for indexing it.
    const EmojiTableRows::Row *rows;
    int rowCount;
};

const QList<Table> &tables()
{
    // Built on the first call and then kept, so the reference stays valid for the whole run.
    static const QList<Table> all = {
        { "people", &EmojiTables::people, EmojiTableRows::people, EmojiTableRows::peopleCount },
        { "nature", &EmojiTables::nature, EmojiTableRows::nature, EmojiTableRows::natureCount },
        { "food", &EmojiTables::food, EmojiTableRows::food, EmojiTableRows::foodCount },
        { "activity", &EmojiTables::activity, EmojiTableRows::activity, EmojiTableRows::activityCount },
        { "travel", &EmojiTables::travel, EmojiTableRows::travel, EmojiTableRows::travelCount },
        { "objects", &EmojiTables::objects, EmojiTableRows::objects, EmojiTableRows::objectsCount },
        { "symbols", &EmojiTables::symbols, EmojiTableRows::symbols, EmojiTableRows::symbolsCount },
        { "flags", &EmojiTables::flags, EmojiTableRows::flags, EmojiTableRows::flagsCount },
    };
    return all;
}

// An unknown name yields an empty list, not an error. A misspelt category therefore shows up as a
// wrong size or count, or as an out-of-range index in emojiAt().
const QVariantList &tableOf(const QString &category)
{
    for (const Table &table : tables()) {
        if (category == QLatin1String(table.category))
            return *table.emoji;
    }
    static const QVariantList none;
    return none;
}

// The index counts from 0 and must be in range. A variant that holds some unrelated type would
// give an empty Emoji here, which is why everyRowIsOneCleanEmojiOnce() checks the stored type
// first.
Emoji emojiAt(const QVariantList &table, int index)
{
    return table.at(index).value<Emoji>();
}

// Joins surrogate pairs: U+1F600 takes two QChars in the string but comes out as one number.
QList<uint> codePoints(const QString &text)
{
    QList<uint> points;
    for (const char32_t point : text.toUcs4())
        points.append(uint(point));
    return points;
}

// The reverse of codePoints(): 0x1F60F, for instance, becomes the surrogate pair D83D DE0F.
QString fromCodePoints(const QList<uint> &points)
{
    QString text;
    for (const uint point : points)
        text += QString::fromUcs4(reinterpret_cast<const char32_t *>(&point), 1);
    return text;
}

// Counts what a reader sees as single characters. The finder starts at 0, so each further boundary
// closes one cluster, and -1 ends the loop. A flag of four QChars gives 4, then -1, so it counts
// as one; empty text counts as zero.
int graphemeClusters(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int clusters = 0;
    while (finder.toNextBoundary() > 0)
        ++clusters;
    return clusters;
}

} // namespace

class TestEmojiTables : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Column names and types must match the QFETCH lines in sizesAndEnds(). Qt Test stores the
    // string literals as QString. Adding a row to a table means changing its count here, and the
    // name too if the row becomes the first or last.
    void sizesAndEnds_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::newRow("people") << "people" << 207 << ":grinning:" << ":briefcase:";
        QTest::newRow("nature") << "nature" << 160 << ":see_no_evil:" << ":bamboo:";
        QTest::newRow("food") << "food" << 85 << ":grapes:" << ":spoon:";
        QTest::newRow("activity") << "activity" << 139 << ":space_invader:" << ":bow_and_arrow:";
        QTest::newRow("travel") << "travel" << 118 << ":race_car:" << ":checkered_flag:";
        QTest::newRow("objects") << "objects" << 180 << ":skull_crossbones:" << ":rainbow_flag:";
        QTest::newRow("symbols") << "symbols" << 275 << ":eye_in_speech_bubble:" << ":blue_circle:";
        QTest::newRow("flags") << "flags" << 257 << ":flag_ac:" << ":flag_zw:";
    }

    void sizesAndEnds()
    {
        QFETCH(QString, category);
        QFETCH(int, count);
        QFETCH(QString, first);
        QFETCH(QString, last);
        const QVariantList &table = tableOf(category);
        // Must come before the two lookups: a mismatch returns at once, so neither index can fall
        // outside a shorter list.
        QCOMPARE(table.size(), count);
        QCOMPARE(emojiAt(table, 0).shortname, first);
        QCOMPARE(emojiAt(table, count - 1).shortname, last);
    }

    // Spot checks that pin names to positions and code points. Row numbers count from 1, and
    // tellingRows() subtracts one. Inserting a row in a table shifts the number of every later row
    // listed here.
    void tellingRows_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("shortname");
        QTest::addColumn<QList<uint>>("points");
        const auto row = [](const char *category, int number, const char *shortname, QList<uint> points) {
            // The tag reads like "people 1 :grinning:", so a failure names the row at once.
            QTest::addRow("%s %d %s", category, number, shortname)
                << QString::fromLatin1(category) << number << QString::fromLatin1(shortname) << points;
        };
    row("people", 1, ":grinning:", { 0x1F600 });
    // A symbol from below U+10000 stands alone, with no variation selector U+FE0F after it.
    row("people", 18, ":relaxed:", { 0x263A });
    row("people", 26, ":smirk:", { 0x1F60F });
    // Names that differ only by a digit or an underscore belong to different characters: this one
    // is U+2639, while :frowning: is U+1F626. The pairs :dog: and :dog2:, or :icecream: and
    // :ice_cream:, are listed for the same check.
    row("people", 48, ":frowning2:", { 0x2639 });
    row("people", 56, ":frowning:", { 0x1F626 });
    row("people", 138, ":couplekiss:", { 0x1F48F });
    row("people", 140, ":family:", { 0x1F46A });
    row("people", 145, ":point_up:", { 0x261D });
    row("people", 146, ":point_up_2:", { 0x1F446 });
    row("people", 149, ":v:", { 0x270C });
    row("people", 155, ":raised_hand:", { 0x270B });
    row("people", 159, ":fist:", { 0x270A });
    row("people", 166, ":writing_hand:", { 0x270D });
    row("people", 203, ":helmet_with_cross:", { 0x26D1 });
    row("people", 207, ":briefcase:", { 0x1F4BC });
    row("nature", 1, ":see_no_evil:", { 0x1F648 });
    row("nature", 9, ":dog:", { 0x1F436 });
    row("nature", 10, ":dog2:", { 0x1F415 });
    row("nature", 101, ":evergreen_tree:", { 0x1F332 });
    row("nature", 107, ":shamrock:", { 0x2618 });
    row("nature", 129, ":sunny:", { 0x2600 });
    row("nature", 132, ":star:", { 0x2B50 });
    row("nature", 134, ":cloud:", { 0x2601 });
    row("nature", 135, ":partly_sunny:", { 0x26C5 });
    row("nature", 136, ":thunder_cloud_rain:", { 0x26C8 });
    row("nature", 146, ":umbrella2:", { 0x2602 });
    row("nature", 147, ":umbrella:", { 0x2614 });
    row("nature", 148, ":zap:", { 0x26A1 });
    row("nature", 149, ":snowflake:", { 0x2744 });
    row("nature", 150, ":snowman2:", { 0x2603 });
    row("nature", 151, ":snowman:", { 0x26C4 });
    row("nature", 152, ":comet:", { 0x2604 });
    row("nature", 158, ":sparkles:", { 0x2728 });
    row("nature", 160, ":bamboo:", { 0x1F38D });
    row("food", 1, ":grapes:", { 0x1F347 });
    row("food", 21, ":hot_pepper:", { 0x1F336 });
    row("food", 49, ":curry:", { 0x1F35B });
    row("food", 58, ":icecream:", { 0x1F366 });
    row("food", 60, ":ice_cream:", { 0x1F368 });
    row("food", 72, ":coffee:", { 0x2615 });
    row("food", 75, ":champagne:", { 0x1F37E });
    row("food", 81, ":champagne_glass:", { 0x1F942 });
    row("food", 83, ":fork_knife_plate:", { 0x1F37D });
    row("food", 85, ":spoon:", { 0x1F944 });
    row("activity", 1, ":space_invader:", { 0x1F47E });
    row("activity", 4, ":horse_racing:", { 0x1F3C7 });
    // A skin tone is a second code point after the base, from U+1F3FB for tone 1 to U+1F3FF for
    // tone 5.
    row("activity", 5, ":horse_racing_tone1:", { 0x1F3C7, 0x1F3FB });
    row("activity", 9, ":horse_racing_tone5:", { 0x1F3C7, 0x1F3FF });
    row("activity", 10, ":skier:", { 0x26F7 });
    row("activity", 12, ":golfer:", { 0x1F3CC });
    row("activity", 13, ":surfer:", { 0x1F3C4 });
    row("activity", 19, ":rowboat:", { 0x1F6A3 });
    row("activity", 25, ":swimmer:", { 0x1F3CA });
    row("activity", 31, ":basketball_player:", { 0x26F9 });
    row("activity", 32, ":basketball_player_tone1:", { 0x26F9, 0x1F3FB });
    row("activity", 37, ":lifter:", { 0x1F3CB });
    row("activity", 43, ":bicyclist:", { 0x1F6B4 });
    row("activity", 49, ":mountain_bicyclist:", { 0x1F6B5 });
    row("activity", 55, ":cartwheel:", { 0x1F938 });
    row("activity", 61, ":wrestlers:", { 0x1F93C });
    row("activity", 67, ":water_polo:", { 0x1F93D });
    row("activity", 73, ":handball:", { 0x1F93E });
    row("activity", 79, ":juggling:", { 0x1F939 });
    row("activity", 89, ":bath:", { 0x1F6C0 });
    row("activity", 104, ":soccer:", { 0x26BD });
    row("activity", 111, ":8ball:", { 0x1F3B1 });
    row("activity", 122, ":golf:", { 0x26F3 });
    row("activity", 139, ":bow_and_arrow:", { 0x1F3F9 });
    row("travel", 1, ":race_car:", { 0x1F3CE });
    row("travel", 5, ":mountain:", { 0x26F0 });
    row("travel", 37, ":church:", { 0x26EA });
    row("travel", 40, ":shinto_shrine:", { 0x26E9 });
    row("travel", 42, ":fountain:", { 0x26F2 });
    row("travel", 43, ":tent:", { 0x26FA });
    row("travel", 58, ":bullettrain_front:", { 0x1F685 });
    row("travel", 59, ":train2:", { 0x1F686 });
    row("travel", 66, ":train:", { 0x1F68B });
    row("travel", 89, ":fuelpump:", { 0x26FD });
    row("travel", 94, ":anchor:", { 0x2693 });
    row("travel", 95, ":sailboat:", { 0x26F5 });
    row("travel", 99, ":ferry:", { 0x26F4 });
    row("travel", 102, ":airplane:", { 0x2708 });
    row("travel", 107, ":helicopter:", { 0x1F681 });
    row("travel", 118, ":checkered_flag:", { 0x1F3C1 });
    row("objects", 1, ":skull_crossbones:", { 0x2620 });
    row("objects", 2, ":love_letter:", { 0x1F48C });
    row("objects", 26, ":timer:", { 0x23F2 });
    row("objects", 27, ":clock:", { 0x1F570 });
    row("objects", 34, ":flags:", { 0x1F38F });
    row("objects", 40, ":microphone2:", { 0x1F399 });
    row("objects", 46, ":telephone:", { 0x260E });
    row("objects", 92, ":newspaper2:", { 0x1F5DE });
    row("objects", 103, ":envelope:", { 0x2709 });
    row("objects", 104, ":e-mail:", { 0x1F4E7 });
    row("objects", 116, ":pencil2:", { 0x270F });
    row("objects", 122, ":pencil:", { 0x1F4DD });
    row("objects", 150, ":key2:", { 0x1F5DD });
    row("objects", 162, ":compression:", { 0x1F5DC });
    row("objects", 172, ":moyai:", { 0x1F5FF });
    row("objects", 176, ":triangular_flag_on_post:", { 0x1F6A9 });
    row("objects", 177, ":crossed_flags:", { 0x1F38C });
    row("objects", 178, ":flag_black:", { 0x1F3F4 });
    row("objects", 179, ":flag_white:", { 0x1F3F3 });
    // Two code points side by side, without the joiner U+200D between them; :eye_in_speech_bubble:
    // is stored the same way.
    row("objects", 180, ":rainbow_flag:", { 0x1F3F3, 0x1F308 });
    row("symbols", 1, ":eye_in_speech_bubble:", { 0x1F441, 0x1F5E8 });
    row("symbols", 3, ":heart:", { 0x2764 });
    row("symbols", 22, ":speech_left:", { 0x1F5E8 });
    row("symbols", 29, ":clock12:", { 0x1F55B });
    row("symbols", 30, ":clock1230:", { 0x1F567 });
    row("symbols", 59, ":mahjong:", { 0x1F004 });
    row("symbols", 133, ":aries:", { 0x2648 });
    row("symbols", 199, ":registered:", { 0x00AE });
    // A keycap is the plain character followed directly by U+20E3, with no U+FE0F in between.
    // :keycap_ten: is a single code point instead.
    row("symbols", 201, ":hash:", { 0x0023, 0x20E3 });
    row("symbols", 202, ":asterisk:", { 0x002A, 0x20E3 });
    row("symbols", 203, ":zero:", { 0x0030, 0x20E3 });
    row("symbols", 212, ":nine:", { 0x0039, 0x20E3 });
    row("symbols", 213, ":keycap_ten:", { 0x1F51F });
    row("symbols", 214, ":100:", { 0x1F4AF });
    row("symbols", 217, ":1234:", { 0x1F522 });
    row("symbols", 218, ":symbols:", { 0x1F523 });
    row("symbols", 239, ":u6708:", { 0x1F237 });
    row("symbols", 275, ":blue_circle:", { 0x1F535 });
    // Each letter of the code becomes a regional indicator, counted from U+1F1E6 for a: here a
    // gives U+1F1E6 and c gives U+1F1E8.
    row("flags", 1, ":flag_ac:", { 0x1F1E6, 0x1F1E8 });
    row("flags", 2, ":flag_ad:", { 0x1F1E6, 0x1F1E9 });
    row("flags", 51, ":flag_cp:", { 0x1F1E8, 0x1F1F5 });
    row("flags", 60, ":flag_dg:", { 0x1F1E9, 0x1F1EC });
    row("flags", 66, ":flag_ea:", { 0x1F1EA, 0x1F1E6 });
    row("flags", 74, ":flag_eu:", { 0x1F1EA, 0x1F1FA });
    row("flags", 82, ":flag_gb:", { 0x1F1EC, 0x1F1E7 });
    row("flags", 106, ":flag_ic:", { 0x1F1EE, 0x1F1E8 });
    row("flags", 220, ":flag_ta:", { 0x1F1F9, 0x1F1E6 });
    row("flags", 252, ":flag_xk:", { 0x1F1FD, 0x1F1F0 });
    row("flags", 257, ":flag_zw:", { 0x1F1FF, 0x1F1FC });
    }

    void tellingRows()
    {
        QFETCH(QString, category);
        QFETCH(int, row);
        QFETCH(QString, shortname);
        QFETCH(QList<uint>, points);
        // Row 1 of the data is index 0 of the list.
        const Emoji emoji = emojiAt(tableOf(category), row - 1);
        QCOMPARE(emoji.shortname, shortname);
        QCOMPARE(codePoints(emoji.unicode), points);
        QVERIFY(!emoji.isCustom);
    }

    // Rules for the catalogue as a whole: names and texts must be unique across all eight tables,
    // not just within one. A new row that repeats an emoji from another category fails here.
    void everyRowIsOneCleanEmojiOnce()
    {
        static const QRegularExpression shortnamePattern(QStringLiteral("^:[a-z0-9_-]+:$"));
        // The only names allowed a hyphen. The set is compared for equality at the end, so a
        // further hyphenated name fails, and so does the loss of one of these three.
        const QSet<QString> hyphenated = { QStringLiteral(":e-mail:"), QStringLiteral(":non-potable_water:"),
            QStringLiteral(":fleur-de-lis:") };
        QSet<QString> shortnames;
        QSet<QString> texts;
        QSet<QString> hyphenatedSeen;
        int rows = 0;
        for (const Table &table : tables()) {
            for (const QVariant &value : *table.emoji) {
                // Checked before the conversion, since value<Emoji>() can turn a foreign type into
                // an empty Emoji without any error.
                QCOMPARE(value.metaType(), QMetaType::fromType<Emoji>());
                const Emoji emoji = value.value<Emoji>();
                ++rows;
                QVERIFY2(shortnamePattern.match(emoji.shortname).hasMatch(), qPrintable(emoji.shortname));
                if (emoji.shortname.contains(QLatin1Char('-')))
                    hyphenatedSeen.insert(emoji.shortname);
                // Neither the variation selector U+FE0F nor the zero width joiner U+200D may occur
                // in a table text.
                QVERIFY2(!emoji.unicode.contains(QChar(0xFE0F)) && !emoji.unicode.contains(QChar(0x200D)),
                    qPrintable(emoji.shortname));
                // Counts code points, not QChars: a flag has a size() of 4 but only two code
                // points.
                const qsizetype points = emoji.unicode.toUcs4().size();
                QVERIFY2(points == 1 || points == 2, qPrintable(emoji.shortname));
                // UTF-8 needs at most four bytes for a code point. A flag reaches the limit with 4
                // + 4, while a keycap takes 1 + 3.
                QVERIFY2(emoji.unicode.toUtf8().size() <= 8, qPrintable(emoji.shortname));
                QVERIFY(!emoji.isCustom);
                // Both lookups must come before the inserts, or each row would collide with
                // itself.
                QVERIFY2(!shortnames.contains(emoji.shortname), qPrintable(emoji.shortname));
                QVERIFY2(!texts.contains(emoji.unicode), qPrintable(emoji.shortname));
                shortnames.insert(emoji.shortname);
                texts.insert(emoji.unicode);
            }
        }
        // The sum of the eight table sizes: 207 + 160 + 85 + 139 + 118 + 180 + 275 + 257.
        QCOMPARE(rows, 1421);
        QCOMPARE(hyphenatedSeen, hyphenated);
    }

    // Goes back to the bytes in the source rows, since a list built from damaged literals could
    // still look plausible.
    void literalsAreValidUtf8()
    {
        for (const Table &table : tables()) {
            // Equal sizes make the index i valid for the raw rows and the built list alike.
            QCOMPARE(table.rowCount, table.emoji->size());
            for (int i = 0; i < table.rowCount; ++i) {
                const QByteArray literal(table.rows[i].unicode);
                // A new decoder for each row, because it keeps its error flag and any unfinished
                // sequence between calls.
                QStringDecoder decoder(QStringDecoder::Utf8);
                // The result must be a QString and not auto: the call returns a lazy object that
                // decodes only on conversion, and hasError() below means something only after
                // that.
                const QString text = decoder(literal);
                QVERIFY2(!decoder.hasError(), table.rows[i].shortname);
                // Also catches a literal cut off in mid-character. The decoder holds back the
                // bytes F0 9F 98 as unfinished without an error, but the text then lacks them.
                QCOMPARE(text.toUtf8(), literal);
                QCOMPARE(emojiAt(*table.emoji, i).unicode, text);
            }
        }
    }

    // Derives each flag from its name alone, so a wrong letter in either the name or the text is
    // found without a list of countries.
    void flagsFollowTheRegionalIndicatorRule()
    {
        QString previous;
        for (const QVariant &value : EmojiTables::flags) {
            const Emoji flag = value.value<Emoji>();
            // Strictly ascending names keep the table sorted and rule out duplicates. The first
            // name is compared with an empty string, which any name exceeds.
            QVERIFY2(flag.shortname > previous, qPrintable(flag.shortname));
            previous = flag.shortname;
            // The prefix has six characters, then come two letters and the closing colon, nine in
            // all. This must hold before at(6) and at(7) are read.
            QVERIFY(flag.shortname.startsWith(QLatin1String(":flag_")) && flag.shortname.size() == 9);
            // For :flag_gb:, g is 6 and b is 1 steps from a, which gives U+1F1EC and U+1F1E7.
            const QList<uint> expected = { 0x1F1E6 + uint(flag.shortname.at(6).unicode() - 'a'),
                0x1F1E6 + uint(flag.shortname.at(7).unicode() - 'a') };
            QCOMPARE(codePoints(flag.unicode), expected);
            // Each regional indicator lies above U+FFFF and so takes two QChars.
            QCOMPARE(flag.unicode.size(), 4);
        }
    }

    // Ties each skin tone row to its base row by position, name and text, so the tones must follow
    // their base directly and in order from 1 to 5.
    void activityToneRowsFollowTheirBase()
    {
        const QVariantList &table = EmojiTables::activity;
        int toneRows = 0;
        for (int i = 0; i < table.size(); ++i) {
            const Emoji emoji = emojiAt(table, i);
            const QList<uint> points = codePoints(emoji.unicode);
            const bool isTone = emoji.shortname.contains(QLatin1String("_tone"));
            // Holds in both directions: a tone row has two code points, and no other row in this
            // table does.
            QCOMPARE(points.size() == 2, isTone);
            if (!isTone)
                continue;
            ++toneRows;
            // The digit sits just before the closing colon. digitValue() gives -1 for anything
            // else, which the next check rejects.
            const int tone = emoji.shortname.at(emoji.shortname.size() - 2).digitValue();
            QVERIFY(tone >= 1 && tone <= 5);
            // The tone number is also the distance to the base. :horse_racing_tone1: at index 4
            // and :horse_racing_tone5: at index 8 both lead back to index 3.
            const Emoji base = emojiAt(table, i - tone);
            // chopped(1) drops the closing colon, so :horse_racing: becomes :horse_racing_tone5:
            // for tone 5.
            QCOMPARE(emoji.shortname, base.shortname.chopped(1) + QStringLiteral("_tone%1:").arg(tone));
            // Tone 5 gives 0x1F3FB + 5 - 1 = 0x1F3FF. The parentheses keep the commas in the
            // braces from splitting the macro's arguments.
            QCOMPARE(points, (QList<uint> { codePoints(base.unicode).first(), 0x1F3FB + uint(tone) - 1 }));
        }
        // Fourteen sets of five. A set without its tone 5 would pass every check in the loop,
        // because no other row's distance to its base changes; the total reveals it.
        QCOMPARE(toneRows, 70);
    }

    // Two counts per table; the remaining rows are single code points from U+10000 upwards. For
    // activity that leaves 139 - 6 - 70 = 63.
    void codePointShapesPerTable_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<int>("singleBelowPlaneOne");
        QTest::addColumn<int>("twoCodePoints");
        QTest::newRow("people") << "people" << 8 << 0;
        QTest::newRow("nature") << "nature" << 14 << 0;
        QTest::newRow("food") << "food" << 1 << 0;
        QTest::newRow("activity") << "activity" << 6 << 70;
        QTest::newRow("travel") << "travel" << 10 << 0;
        QTest::newRow("objects") << "objects" << 23 << 1;
        // The 13 pairs are the twelve keycaps from :hash: to :nine: and :eye_in_speech_bubble:.
        QTest::newRow("symbols") << "symbols" << 102 << 13;
        QTest::newRow("flags") << "flags" << 0 << 257;
    }

    void codePointShapesPerTable()
    {
        QFETCH(QString, category);
        QFETCH(int, singleBelowPlaneOne);
        QFETCH(int, twoCodePoints);
        int single = 0;
        int pairs = 0;
        for (const QVariant &value : tableOf(category)) {
            const QList<uint> points = codePoints(value.value<Emoji>().unicode);
            // Adds 1 or 0. The size test comes first, so first() is never called on an empty list.
            // A keycap is not counted here although both of its code points are below 0x10000.
            single += points.size() == 1 && points.first() < 0x10000;
            pairs += points.size() == 2;
        }
        QCOMPARE(single, singleBelowPlaneOne);
        QCOMPARE(pairs, twoCodePoints);
    }

    // Flags, keycaps and skin tones are pairs that text segmentation treats as one character, so
    // the cursor never stops inside them. The two names listed are pairs with no joiner, which
    // stay two characters.
    void everyRowIsOneGraphemeClusterButTwo()
    {
        const QSet<QString> sideBySide = { QStringLiteral(":eye_in_speech_bubble:"), QStringLiteral(":rainbow_flag:") };
        for (const Table &table : tables()) {
            for (const QVariant &value : *table.emoji) {
                const Emoji emoji = value.value<Emoji>();
                QCOMPARE(graphemeClusters(emoji.unicode), sideBySide.contains(emoji.shortname) ? 2 : 1);
            }
        }
    }

    // Each entry of the list pairs an icon text with a label. The order matters, because the
    // model's rows follow it and the checks below address rows by number.
    void categories()
    {
        const auto &list = EmojiTables::categories;
        const QStringList labels = { "history", "people", "nature", "food", "activity", "travel", "objects", "symbols", "flags" };
        QCOMPARE(list.size(), labels.size());
        for (int i = 0; i < labels.size(); ++i)
            QCOMPARE(list.at(i).second, labels.at(i));
        // Unlike the table texts, this icon does carry the variation selector U+FE0F.
        QCOMPARE(codePoints(list.first().first), (QList<uint> { 0x231B, 0xFE0F }));
        QCOMPARE(codePoints(list.last().first), QList<uint> { 0x1F3C1 });

        EmojiCategoriesModel model;
        // The history plus the eight tables.
        QCOMPARE(model.rowCount(), 9);
        QCOMPARE(model.roleNames(), (QHash<int, QByteArray> { { 0, "emoji" }, { 1, "label" } }));
        // Row 1 is people, right after the history; role 0 gives the icon and role 1 the label.
        QCOMPARE(model.data(model.index(1), 0).toString(), fromCodePoints({ 0x1F60F }));
        QCOMPARE(model.data(model.index(8), 1).toString(), QStringLiteral("flags"));
        // An unknown role gives an invalid QVariant. So does the invalid index below, whose row is
        // -1 and must not reach the list.
        QVERIFY(!model.data(model.index(0), 2).isValid());
        QVERIFY(!model.data(QModelIndex(), 0).isValid());
    }

    // The custom flag is not stored but worked out from the text when reading. Each row gives the
    // flag before writing and the flag expected afterwards, and they differ in the first two.
    void streamHoldsTwoTextsAndDerivesCustom_data()
    {
        QTest::addColumn<QString>("unicode");
        QTest::addColumn<bool>("customBefore");
        QTest::addColumn<bool>("customAfter");
        QTest::newRow("image reference") << "image://emoji/party" << false << true;
        QTest::newRow("plain emoji marked custom") << fromCodePoints({ 0x1F600 }) << true << false;
        // The image prefix is matched with regard to case, so this text stays an ordinary emoji.
        QTest::newRow("prefix in capitals") << "IMAGE://emoji/party" << false << false;
    }

    void streamHoldsTwoTextsAndDerivesCustom()
    {
        QFETCH(QString, unicode);
        QFETCH(bool, customBefore);
        QFETCH(bool, customAfter);
        QByteArray bytes;
        {
            // The writing stream has its own block, so it is gone before the bytes are read.
            QDataStream out(&bytes, QIODevice::WriteOnly);
            // Two emojis in a row: if reading the first took too much or too little, the second
            // would come out wrong.
            out << Emoji(unicode, QStringLiteral(":a:"), customBefore) << Emoji(QStringLiteral("x"), QStringLiteral(":b:"));
        }
        QDataStream in(bytes);
        Emoji first;
        Emoji second;
        in >> first >> second;
        // Ok means that nothing was read past the end, and atEnd() that nothing was left over, so
        // reading uses exactly what writing produced.
        QCOMPARE(in.status(), QDataStream::Ok);
        QVERIFY(in.atEnd());
        QCOMPARE(first.unicode, unicode);
        QCOMPARE(first.shortname, QStringLiteral(":a:"));
        QCOMPARE(first.isCustom, customAfter);
        QCOMPARE(second.unicode, QStringLiteral("x"));
        QCOMPARE(second.shortname, QStringLiteral(":b:"));

        // Exactly two strings per emoji: the same bytes read back as plain strings.
        QDataStream plain(bytes);
        QString a, b, c, d;
        plain >> a >> b >> c >> d;
        QCOMPARE(QStringList({ a, b, c, d }), QStringList({ unicode, ":a:", "x", ":b:" }));
        // A stored flag would shift the third string or leave bytes over at the end.
        QVERIFY(plain.atEnd());
    }

    void defaultEmojiIsEmpty()
    {
        const Emoji emoji;
        QVERIFY(emoji.unicode.isEmpty() && emoji.shortname.isEmpty() && !emoji.isCustom);
        // Looking a type up by name works only for a registered type and gives an invalid
        // QMetaType otherwise. The name has to include the namespace.
        QCOMPARE(QMetaType::fromName("TLN::Emoji"), QMetaType::fromType<Emoji>());
    }
};

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data is not
// a test itself but fills the rows for the slot that shares its name.
TLN_TEST_MAIN(TestEmojiTables)
#include "tst_emojitables.moc"
