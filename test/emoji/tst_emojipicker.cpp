// The emoji picker as a person uses it: offscreen, its items found by object name.

#include "testenvironment.h"
#include "emoji.h"
#include "emojimodel.h"
#include "pelliongui.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace TLN;

// Drives the real EmojiPicker.qml in a small window with synthetic mouse clicks, then reads the
// outcome from item properties, the chosen signal and the EmojiModel that the root item exposes.
// Settings are redirected once to a temporary directory and cleared before each test, and each
// test gets a new view, so no test builds on what another left behind. The helpers search the
// visual tree afresh on every call and need the view that init() has loaded. Since a view may fill
// its delegates later than its count, tests wait with the QTRY macros before they touch a cell.
class TestEmojiPicker : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<QQuickView> _view;

    // Null if the QML failed to load; init() checks the status first, and a failed init() keeps
    // the test body from running.
    QQuickItem *root() const { return _view->rootObject(); }

    /// Items below `from` in the visual tree: views' delegates are not QObject children.
    static QList<QQuickItem *> itemsBelow(QQuickItem *from)
    {
        QList<QQuickItem *> found;
        for (QQuickItem *child : from->childItems()) {
            // A parent comes before everything below it, so item() finds the outermost match
            // first. `from` itself is not in the list.
            found.append(child);
            found.append(itemsBelow(child));
        }
        return found;
    }

    // Returns nullptr when nothing matches. Look items up again after a category change instead of
    // keeping the pointer, because a view may destroy its delegates.
    QQuickItem *item(const QString &name) const
    {
        for (QQuickItem *candidate : itemsBelow(root())) {
            if (candidate->objectName() == name)
                return candidate;
        }
        return nullptr;
    }

    EmojiModel *model() const { return root()->property("emojiModel").value<EmojiModel *>(); }

    int gridCount() const { return item(QStringLiteral("emojiGrid"))->property("count").toInt(); }

    // A failed QVERIFY in here leaves only this helper: the test is marked as failed, but its
    // caller goes on.
    void click(QQuickItem *target)
    {
        QVERIFY(target);
        // An item of 40 by 40 whose corner is at scene point (80, 40) is clicked at (100, 60).
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(_view.get(), Qt::LeftButton, {}, centre.toPoint());
    }

    // Finds the topmost, then leftmost visible cell, because the order of visual children need not
    // be the order on screen. Of cells at (40, 0), (0, 0) and (0, 40) it picks (0, 0). Null while
    // no cell exists yet.
    QQuickItem *firstCell() const
    {
        QQuickItem *grid = item(QStringLiteral("emojiGrid"));
        QQuickItem *first = nullptr;
        for (QQuickItem *cell : itemsBelow(grid)) {
            if (cell->objectName() == QLatin1String("emojiCell") && cell->isVisible() && (!first || cell->y() < first->y() || (cell->y() == first->y() && cell->x() < first->x())))
                first = cell;
        }
        return first;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // Format and path must be set before the first QSettings object. Without them, the clear()
        // in init() would wipe the real settings of whoever runs the test.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, _dir.path());
        // The style the program picks: its controls' padding decides how much room a cell leaves.
        QQuickStyle::setStyle(QStringLiteral("Universal"));
        // The types must be known before init() loads the QML that uses them.
        PellionGui::registerQmlTypes();
    }

    void init()
    {
        // Makes any warning, such as a QML binding error, fail the test. Qt Test drops the pattern
        // after each test function, so it is set again here.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QSettings().clear();
        _view = std::make_unique<QQuickView>();
        // Imports are resolved while the source loads, so the path has to be added before
        // setSource().
        _view->engine()->addImportPath(QStringLiteral("qrc:/qml/theme"));
        _view->setResizeMode(QQuickView::SizeRootObjectToView);
        _view->setSource(QUrl(QStringLiteral("qrc:/qml/src/gui/EmojiPicker.qml")));
        QCOMPARE(_view->status(), QQuickView::Ready);
        _view->resize(360, 300);
        _view->show();
        QVERIFY(QTest::qWaitForWindowExposed(_view.get()));
    }

    // Runs after a failed test too, so the next init() never meets an old view.
    void cleanup() { _view.reset(); }

    void emptyHistoryShowsThePlaceholder()
    {
        QCOMPARE(gridCount(), 0);
        QQuickItem *placeholder = item(QStringLiteral("noRecentEmojis"));
        QVERIFY(placeholder);
        QVERIFY(placeholder->isVisible());
        QCOMPARE(placeholder->property("text").toString(), QStringLiteral("No recent emojis"));
    }

    void flagsHeaderShowsEveryFlag()
    {
        click(item(QStringLiteral("emojiCategory_flags")));
        QTRY_COMPARE(gridCount(), 257);
        QVERIFY(!item(QStringLiteral("noRecentEmojis"))->isVisible());
        // A click changes the category only; the header's current item stays where it was.
        QCOMPARE(item(QStringLiteral("emojiCategories"))->property("currentIndex").toInt(), 0);
    }

    void clickOnACellChoosesItAndRecordsIt()
    {
        // The spy must exist before the click. The signal is named as a string because QQuickItem,
        // the static type of root(), has no such member.
        QSignalSpy chosen(root(), SIGNAL(chosen(QString)));
        click(item(QStringLiteral("emojiCategory_people")));
        QTRY_COMPARE(gridCount(), 207);
        // The count can be right before any delegate exists, so wait for a cell as well.
        QTRY_VERIFY(firstCell());
        click(firstCell());
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.first().first().toString(), QString::fromUtf8("\U0001F600"));
        const QVariantList history = model()->history();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first().value<Emoji>().shortname, QStringLiteral(":grinning:"));

        // Back on the history, the picker shows what was just used.
        click(item(QStringLiteral("emojiCategory_history")));
        QTRY_COMPARE(gridCount(), 1);
    }

    /// Every tab and cell shows its emoji whole: nothing is elided away for want of room.
    void everyEmojiHasRoomToShow()
    {
        click(item(QStringLiteral("emojiCategory_people")));
        QTRY_COMPARE(gridCount(), 207);
        QTRY_VERIFY(firstCell());
        QHash<QString, int> labels;
        for (QQuickItem *child : itemsBelow(root())) {
            const QString name = child->objectName();
            if (name != QLatin1String("emojiCategoryLabel") && name != QLatin1String("emojiCellLabel"))
                continue;
            // isVisible() also takes hidden ancestors into account, so labels inside a hidden
            // parent are left out.
            if (!child->isVisible())
                continue;
            ++labels[name];
            const QString text = child->property("text").toString();
            QVERIFY2(!text.isEmpty(), qPrintable(name));
            QVERIFY2(!child->property("truncated").toBool(), qPrintable(name + u' ' + text));
            const qreal contentWidth = child->property("contentWidth").toReal();
            // One pixel of slack for rounding: in a label 32 wide, content of 33 passes and 33.5
            // fails.
            QVERIFY2(contentWidth > 0 && contentWidth <= child->width() + 1,
                qPrintable(QStringLiteral("%1 %2: %3 in %4").arg(name, text).arg(contentWidth).arg(child->width())));
        }
        // The history tab plus one for each of the eight tables. Without these counts, a renamed
        // label would leave the loop with nothing to check.
        QCOMPARE(labels.value(QStringLiteral("emojiCategoryLabel")), 9);
        QVERIFY(labels.value(QStringLiteral("emojiCellLabel")) > 0);
    }

    void everyLabelIsPlainText()
    {
        click(item(QStringLiteral("emojiCategory_symbols")));
        QTRY_VERIFY(gridCount() > 0);
        int labels = 0;
        for (QQuickItem *child : itemsBelow(root())) {
            // Matched by class name, which needs no private Qt Quick header.
            if (!child->inherits("QQuickText"))
                continue;
            ++labels;
            QCOMPARE(child->property("textFormat").toInt(), int(Qt::PlainText));
        }
        // The tabs alone account for nine labels, so more than nine proves that cells were checked
        // too.
        QVERIFY(labels > 9);
    }

    void customImageTextInTheHistoryIsNotLoaded()
    {
        // Markup that a Text item with automatic format detection could take for rich text and try
        // to load as an image.
        model()->emojiUsed(QVariant::fromValue(Emoji(QStringLiteral("<img src=\"image://avatars/x\">"), QStringLiteral(":x:"), true)));
        click(item(QStringLiteral("emojiCategory_people")));
        click(item(QStringLiteral("emojiCategory_history")));
        QTRY_COMPARE(gridCount(), 1);
        QTRY_VERIFY(firstCell());
        const auto texts = itemsBelow(firstCell());
        bool shown = false;
        for (QQuickItem *text : texts) {
            if (text->inherits("QQuickText")) {
                QCOMPARE(text->property("text").toString(), QStringLiteral("<img src=\"image://avatars/x\">"));
                QCOMPARE(text->property("textFormat").toInt(), int(Qt::PlainText));
                shown = true;
            }
        }
        // Guards against a cell without any text item, for which the loop would pass unnoticed.
        QVERIFY(shown);
    }

    // Pictures of the picker for a person to look at (scripts/screenshots.sh runs this under Xvfb).
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("TLN_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("pictures only for scripts/screenshots.sh");
        // QVERIFY leaves only the lambda here. The directory must already exist, as saving an
        // image does not create it.
        const auto picture = [&](const QString &name) {
            QTest::qWait(300);
            QVERIFY(_view->grabWindow().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
        };
        picture(QStringLiteral("emoji-picker-empty-history"));
        click(item(QStringLiteral("emojiCategory_people")));
        QTRY_COMPARE(gridCount(), 207);
        picture(QStringLiteral("emoji-picker-people"));
        click(item(QStringLiteral("emojiCategory_flags")));
        QTRY_COMPARE(gridCount(), 257);
        picture(QStringLiteral("emoji-picker-flags"));
        // Picks rows 0, 7 and so on up to 77, all within the 207 people, so the history gets
        // twelve different entries.
        for (int i = 0; i < 12; ++i)
            model()->emojiUsed(model()->people().at(i * 7));
        click(item(QStringLiteral("emojiCategory_history")));
        QTRY_COMPARE(gridCount(), 12);
        picture(QStringLiteral("emoji-picker-history"));
    }
};

// The class is declared in a .cpp file, so the moc output for Q_OBJECT is included below, after
// the class it describes.
TLN_TEST_WIDGETS_MAIN(TestEmojiPicker)
#include "tst_emojipicker.moc"
