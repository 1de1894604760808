// The small widgets of the settings window and the wizard: the busy indicator, the elided label,
// the inline message bar.

#include "elidedlabel.h"
#include "kmessagewidget.h"
#include "qprogressindicator.h"
#include "testenvironment.h"

#include <QAction>
#include <QApplication>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

using namespace TLN;

// Checks three small widgets by calling them directly and reading back their state, with no server
// or account behind them. The busy indicator is covered from three sides: its sizes come from a
// static function fed by a data table, its start and stop rules from a live object, and its
// painting from a grabbed image. The label gets resize events made by hand, since it is never
// shown. The message bar is tested twice, once under a parent that stays off screen and once in an
// exposed window, because only the second case animates.
class TestSettingsWidgets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void busyIndicatorGeometry_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("outer");
        QTest::addColumn<int>("inner");
        QTest::addColumn<int>("capsuleHeight");
        QTest::addColumn<int>("capsuleWidth");
        QTest::addColumn<int>("radius");
        // In each row the capsule height is outer minus inner, here 10 - 4 = 6.
        QTest::newRow("20x20") << QSize(20, 20) << 10 << 4 << 6 << 2 << 1;
        // The factor 0.35 used for the 30 pixel row would make these bars round(13 * 0.35) = 5
        // wide, so the expected 3 shows that a larger indicator uses a smaller factor.
        QTest::newRow("40x40 thinner bars") << QSize(40, 40) << 20 << 7 << 13 << 3 << 1;
        // w = 30 (the smaller side), factor 0.35: outer round(14.5)=15, inner round(5.51)=6.
        QTest::newRow("100x30 uses the height") << QSize(100, 30) << 15 << 6 << 9 << 3 << 1;
    }

    void busyIndicatorGeometry()
    {
        QFETCH(QSize, size);
        // The geometry depends on one number, the smaller side, so 100x30 is computed as 30 and
        // the drawing fits both ways.
        const auto g = QProgressIndicator::geometryFor(qMin(size.width(), size.height()));
        // QTEST looks up the expected value by column name in the current row, so these strings
        // must match the ones given to addColumn.
        QTEST(g.outerRadius, "outer");
        QTEST(g.innerRadius, "inner");
        QTEST(g.capsuleHeight, "capsuleHeight");
        QTEST(g.capsuleWidth, "capsuleWidth");
        QTEST(g.capsuleRadius, "radius");
    }

    void busyIndicatorStartsOnceAndKeepsStateOnDelayChange()
    {
        QProgressIndicator indicator;
        QCOMPARE(indicator.sizeHint(), QSize(20, 20));
        QCOMPARE(indicator.heightForWidth(33), 33);
        QVERIFY(!indicator.isAnimated());

        indicator.setAnimationDelay(10);
        QVERIFY2(!indicator.isAnimated(), "a delay change does not start a stopped indicator");
        indicator.startAnimation();
        // The second start must do no harm: the indicator still counts as animated and one stop
        // below is enough to end it.
        indicator.startAnimation();
        QVERIFY(indicator.isAnimated());
        // The angle moves only when the event loop delivers timer ticks, so this has to be a
        // retrying check.
        QTRY_VERIFY(indicator.angle() != 0);
        // A step is 30 degrees, twelve to a full turn, so whatever number of ticks has passed the
        // angle stays a multiple of 30.
        QVERIFY(indicator.angle() % 30 == 0);
        indicator.setAnimationDelay(15);
        QVERIFY2(indicator.isAnimated(), "a delay change keeps a running indicator running");
        // Starting a running indicator puts it back to angle 0. No events are processed before the
        // comparison, so no tick can move it in between.
        indicator.startAnimation();
        QCOMPARE(indicator.angle(), 0);

        indicator.stopAnimation();
        QVERIFY(!indicator.isAnimated());
        indicator.stopAnimation();
        QVERIFY(!indicator.isAnimated());
    }

    void busyIndicatorDrawsOnlyWhileShown()
    {
        QProgressIndicator indicator;
        indicator.resize(20, 20);
        indicator.setColor(Qt::red);
        // Renders the widget through grab(), which works without showing it, and counts nearly
        // pure red pixels. The limit on green keeps a white or grey background out of the count,
        // as those have high red values too.
        auto redPixels = [&indicator] {
            const QImage image = indicator.grab().toImage();
            int count = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    count += qRed(image.pixel(x, y)) > 200 && qGreen(image.pixel(x, y)) < 100;
            return count;
        };
        // The indicator was never started, and by default a stopped one paints nothing.
        QCOMPARE(redPixels(), 0);
        indicator.setDisplayedWhenStopped(true);
        QVERIFY(redPixels() > 0);
    }

    void elidedLabel()
    {
        ElidedLabel label;
        const QString text = QStringLiteral("a rather long folder path that cannot fit");
        label.setText(text);
        QCOMPARE(label.text(), text);
        // The arguments are the new size and then the old one. The label is never shown, so no
        // resize would arrive by itself.
        QResizeEvent narrow(QSize(60, 20), QSize(400, 20));
        QCoreApplication::sendEvent(&label, &narrow);
        QCOMPARE(label.text(), text); // ElideNone keeps the whole text

        label.setElideMode(Qt::ElideMiddle);
        QCOMPARE(label.text(), text); // not recomputed until the next resize
        QCoreApplication::sendEvent(&label, &narrow);
        // U+2026 is the single ellipsis character, not three dots.
        QVERIFY(label.text().contains(QChar(0x2026)));
        QVERIFY(label.text().size() < text.size());

        // The elide mode is still on here, yet a new text shows at once and replaces the stored
        // full text, without waiting for a resize.
        label.setText(QStringLiteral("new"));
        QCOMPARE(label.text(), QStringLiteral("new"));
        QCOMPARE(label.fullText(), QStringLiteral("new"));
    }

    void messageWidget()
    {
        QWidget parent;
        // The parent owns the bar and deletes it when the test returns.
        auto *bar = new KMessageWidget(&parent);
        bar->setText(QStringLiteral("Encryption is set up"));
        bar->setMessageType(KMessageWidget::Warning);
        bar->setCloseButtonVisible(false);
        QCOMPARE(bar->messageType(), KMessageWidget::Warning);
        QVERIFY(!bar->isCloseButtonVisible());

        QAction first(QStringLiteral("First"));
        first.setObjectName(QStringLiteral("first"));
        QAction second(QStringLiteral("Second"));
        bar->addAction(&first);
        bar->addAction(&second);
        // Adding an action again neither doubles nor moves it: the list stays first, second.
        bar->addAction(&first);
        QCOMPARE(bar->actions(), (QList<QAction *> { &first, &second }));
        // The bar names each button after its action, "messageAction_" followed by the action's
        // object name, which is why the name is set before addAction.
        auto *button = bar->findChild<QToolButton *>(QStringLiteral("messageAction_first"));
        QVERIFY(button);
        QSignalSpy triggered(&first, &QAction::triggered);
        button->click();
        QCOMPARE(triggered.count(), 1);
        bar->removeAction(&first);
        QCOMPARE(bar->actions(), QList<QAction *> { &second });

        // Off screen there is nothing to animate: showing and hiding are immediate.
        bar->hide();
        QSignalSpy shown(bar, &KMessageWidget::showAnimationFinished);
        bar->animatedShow();
        QCOMPARE(shown.count(), 1);
        // isHidden() rather than isVisible(), since a child of a parent that is not shown is never
        // visible, even after its own show.
        QVERIFY(!bar->isHidden());
        QSignalSpy hidden(bar, &KMessageWidget::hideAnimationFinished);
        bar->animatedHide();
        QTRY_COMPARE(hidden.count(), 1);
        QVERIFY(bar->isHidden());
    }

    void messageWidgetAnimatesOnScreen()
    {
        QWidget parent;
        parent.resize(300, 200);
        auto *bar = new KMessageWidget(QStringLiteral("Hello"), &parent);
        // Hidden before the parent is shown, or the bar would appear together with it and leave
        // nothing to animate.
        bar->hide();
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        QSignalSpy shown(bar, &KMessageWidget::showAnimationFinished);
        bar->animatedShow();
        // Checked before the event loop runs again, so the animation must have started within the
        // call itself.
        QVERIFY(bar->isAnimationRunning());
        QTRY_COMPARE(shown.count(), 1);
        QVERIFY(bar->height() > 0);
        QSignalSpy hidden(bar, &KMessageWidget::hideAnimationFinished);
        bar->animatedHide();
        QTRY_COMPARE(hidden.count(), 1);
        QVERIFY(bar->isHidden());
    }
};

TLN_TEST_WIDGETS_MAIN(TestSettingsWidgets)
#include "tst_settingswidgets.moc"
