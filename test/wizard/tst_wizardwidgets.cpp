// The account set-up's own small widgets and pure helpers: the address field with its postfix,
// the welcome page's slide show, the browser pages' look, and what the embedded web login hands back.

#include "qprogressindicator.h"
#include "testenvironment.h"
#include "theme.h"
#include "wizard/flow2authwidget.h"
#include "wizard/pellionwizard.h"
#include "wizard/postfixlineedit.h"
#include "wizard/slideshow.h"
#include "wizard/termsofservicecheckwidget.h"
#include "wizard/webviewloginurl.h"
#include "wizard/welcomepage.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVariantAnimation>
#include <QTest>

#include <memory>

using namespace TLN;

// Checks the parts of the account wizard that need no server: the address field, the browser
// pages' pictures, the slide show, the welcome page, and the functions that read and build web
// login addresses. Widgets are created directly and driven by calls or synthetic events, then
// judged by their properties, signals and named child widgets. Most tests take their rows from the
// function of the same name ending in _data, which QTest runs first. The tests share no state, so
// their order does not matter.
class TestWizardWidgets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void postfixLineEdit_data()
    {
        QTest::addColumn<QString>("postfix");
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("visible");
        // Without a postfix the text passes through unchanged both ways.
        QTest::newRow("no postfix") << "" << "https://host" << "https://host";
        // The ending ".example.com" is cut off, leaving "ann"; fullText() puts it back and gives
        // "ann.example.com".
        QTest::newRow("ends with the postfix") << ".example.com" << "ann.example.com" << "ann";
        // Nothing matches, so nothing is cut, and fullText() still appends:
        // "ann.example.org.example.com".
        QTest::newRow("other text stays") << ".example.com" << "ann.example.org" << "ann.example.org";
        QTest::newRow("case counts") << ".example.com" << "ann.EXAMPLE.com" << "ann.EXAMPLE.com";
    }
    void postfixLineEdit()
    {
        QFETCH(QString, postfix);
        QFETCH(QString, full);
        QFETCH(QString, visible);
        PostfixLineEdit edit;
        // The field's own margin, read before the postfix is set so that the growth can be
        // measured.
        const int margin = edit.textMargins().right();
        edit.setPostfix(postfix);
        // The right margin grows exactly when there is a postfix, which keeps typed text clear of
        // the place where it is shown.
        QCOMPARE(edit.textMargins().right() > margin, !postfix.isEmpty());
        // The postfix must already be set, as setFullText() compares the text's ending with it.
        edit.setFullText(full);
        QCOMPARE(edit.text(), visible);
        QCOMPARE(edit.fullText(), visible + postfix);
    }

    // The login and terms pages send the user to the browser: their picture says so, drawn in
    // the icon set that stays legible on the window's background.
    void browserPagesFollowTheWindowColour_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QColor>("window");
        QTest::addColumn<QString>("iconSet");
        QTest::addColumn<QColor>("indicator");
        // Two pages with two backgrounds each make four rows. A dark window wants white icons and
        // a white indicator, a light one black.
        for (const auto *page : { "login", "terms" }) {
            QTest::addRow("%s on dark", page) << page << QColor(30, 30, 30) << "white" << QColor(Qt::white);
            QTest::addRow("%s on light", page) << page << QColor(240, 240, 240) << "black" << QColor(Qt::black);
        }
    }
    void browserPagesFollowTheWindowColour()
    {
        QFETCH(QString, page);
        QFETCH(QColor, window);
        QFETCH(QString, iconSet);
        QFETCH(QColor, indicator);
        std::unique_ptr<QWidget> widget;
        if (page == QLatin1String("login"))
            widget = std::make_unique<Flow2AuthWidget>();
        else
            widget = std::make_unique<TermsOfServiceCheckWidget>();
        // A changed copy of the widget's palette, so that only the window colour differs from the
        // default.
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, window);
        widget->setPalette(palette);
        // Called by name through the meta object, which works whatever the slot's access. A
        // misspelt name would only return false here, and the picture would stay as it was.
        QMetaObject::invokeMethod(widget.get(), "slotStyleChanged");

        // The icon set follows the background only in a branded theme; otherwise the coloured
        // picture is expected on dark and light alike.
        const QString set = Theme::instance()->isBranded() ? iconSet : QStringLiteral("colored");
        const QImage expected(QStringLiteral(":/client/theme/%1/external.png").arg(set));
        // Two null images compare equal, so a wrong resource path could otherwise pass unnoticed.
        QVERIFY(!expected.isNull());
        const QPixmap logo = widget->findChild<QLabel *>(QStringLiteral("logoLabel"))->pixmap();
        // QImage's comparison also looks at the pixel format, which the way through QPixmap may
        // change, so the logo is converted first.
        QCOMPARE(logo.toImage().convertToFormat(expected.format()), expected);
        // Unlike the picture, the indicator's colour follows the background with or without
        // branding.
        QCOMPARE(widget->findChild<QProgressIndicator *>(QStringLiteral("progressIndicator"))->color(), indicator);
    }

    void slideShowArrowsWrap()
    {
        SlideShow show;
        // Empty pictures are enough, since only the index matters here.
        for (int i = 0; i < 3; ++i)
            show.addSlide(QPixmap(), QStringLiteral("slide %1").arg(i));
        QSignalSpy changed(&show, &SlideShow::currentSlideChanged);
        // Back from slide 0 wraps to the last one, 2, and the next step forward returns to 0.
        show.prevSlide();
        QCOMPARE(show.currentSlide(), 2);
        // The index changes at once while the animation still runs, so it can be found as a child.
        QVERIFY(show.findChild<QVariantAnimation *>());
        show.nextSlide();
        QCOMPARE(show.currentSlide(), 0);
        show.nextSlide();
        show.nextSlide();
        show.nextSlide();
        QCOMPARE(show.currentSlide(), 0);
        // One step back, one forward and three more forward (1, 2, 0) make five changes, each
        // reported although no transition had time to end.
        QCOMPARE(changed.size(), 5);
        // The same slide again changes nothing.
        show.setCurrentSlide(0);
        QCOMPARE(changed.size(), 5);

        // Without slides there is nothing to wrap around; taking a remainder by the slide count
        // would divide by zero, so the index has to stay 0.
        SlideShow empty;
        empty.nextSlide();
        empty.prevSlide();
        QCOMPARE(empty.currentSlide(), 0);
    }

    // A second press while a transition runs sends the running one to the new slide: it is not
    // started again, so the slide shown before the first press keeps moving out.
    void slideShowSecondPressRetargets()
    {
        SlideShow show;
        for (int i = 0; i < 3; ++i)
            show.addSlide(QPixmap(), QStringLiteral("slide %1").arg(i));
        show.nextSlide();
        auto *transition = show.findChild<QVariantAnimation *>();
        QVERIFY(transition);
        // Lets the transition get well under way, so that a restart would show as a smaller time
        // in the last check.
        QTRY_VERIFY(transition->currentTime() > 100);
        const int elapsed = transition->currentTime();
        show.nextSlide();
        QCOMPARE(show.currentSlide(), 2);
        // Still one animation, and the next line shows it is the same object rather than a
        // replacement.
        QCOMPARE(show.findChildren<QVariantAnimation *>().size(), 1);
        QCOMPARE(show.findChild<QVariantAnimation *>(), transition);
        // The first press went from 0 to 1. After the second the same animation runs from 0 to 2,
        // so slide 1 is no longer a stop on the way.
        QCOMPARE(transition->startValue().toInt(), 0);
        QCOMPARE(transition->endValue().toInt(), 2);
        QVERIFY(transition->currentTime() >= elapsed);
    }

    // A transition repaints on every frame, not only once at its end.
    void slideShowMovesFrameByFrame()
    {
        // Counts the paint events of the widget it is installed on. It is created before the show
        // and so destroyed after it, which keeps the filter valid for the widget's whole life.
        struct PaintCounter : QObject {
            int paints = 0;
            bool eventFilter(QObject *, QEvent *event) override
            {
                if (event->type() == QEvent::Paint)
                    ++paints;
                // False lets the event go on to the widget, which still has to paint itself.
                return false;
            }
        } counter;
        SlideShow show;
        show.addSlide(QPixmap(), QStringLiteral("a"));
        show.addSlide(QPixmap(), QStringLiteral("b"));
        show.resize(300, 200);
        show.show();
        // A window that is not exposed gets no paint events, so the transition must not start
        // before this.
        QVERIFY(QTest::qWaitForWindowExposed(&show));
        // Installed after the window has appeared, so that paints from before that point are not
        // counted.
        show.installEventFilter(&counter);
        show.nextSlide();
        // The animation object disappears when the transition ends, so its absence serves as the
        // end mark.
        QTRY_VERIFY_WITH_TIMEOUT(!show.findChild<QVariantAnimation *>(), 5000);
        // Painting only at the start and the end would give about two events; the limit of 5
        // leaves room for slow machines that drop frames.
        QVERIFY2(counter.paints > 5, qPrintable(QString::number(counter.paints)));
    }

    // A high-resolution picture takes the room it is drawn in, not its pixel count.
    void slideShowSizeFollowsDrawnPictures()
    {
        QPixmap normal(220, 150);
        normal.fill(Qt::red);
        QPixmap sharp(440, 300);
        sharp.fill(Qt::red);
        // 440 by 300 pixels at ratio 2 are drawn as 220 by 150, the same room as the normal
        // picture takes.
        sharp.setDevicePixelRatio(2);
        SlideShow one;
        one.addSlide(normal, QStringLiteral("caption"));
        SlideShow other;
        other.addSlide(sharp, QStringLiteral("caption"));
        QCOMPARE(other.sizeHint(), one.sizeHint());
        // The picture alone is 150 high; the caption needs room on top of that.
        QVERIFY(one.sizeHint().height() > 150);
    }

    void slideShowClicks_data()
    {
        QTest::addColumn<int>("distance");
        QTest::addColumn<bool>("duringTransition");
        QTest::addColumn<bool>("clicked");
        QTest::newRow("still") << 0 << false << true;
        // Pressed at x = 50 and released at x = 90: still inside the 300 wide widget, but too far
        // away to count as a click.
        QTest::newRow("a drag") << 40 << false << false;
        // The pointer does not move here, so only the running transition can be what suppresses
        // the click.
        QTest::newRow("during a transition") << 0 << true << false;
    }
    void slideShowClicks()
    {
        QFETCH(int, distance);
        QFETCH(bool, duringTransition);
        QFETCH(bool, clicked);
        SlideShow show;
        show.addSlide(QPixmap(), QStringLiteral("a"));
        show.addSlide(QPixmap(), QStringLiteral("b"));
        show.resize(300, 200);
        // No events are awaited after this, so the transition is still running when the button is
        // pressed and released.
        if (duringTransition)
            show.nextSlide();
        QSignalSpy clicks(&show, &SlideShow::clicked);
        // Press and release are sent separately because mouseClick() would use one position for
        // both.
        QTest::mousePress(&show, Qt::LeftButton, {}, QPoint(50, 50));
        QTest::mouseRelease(&show, Qt::LeftButton, {}, QPoint(50 + distance, 50));
        QCOMPARE(clicks.size(), clicked ? 1 : 0);
    }

    void welcomePageShowsTheSlides()
    {
        PellionWizard wizard;
        wizard.restart();
        // Starting over shows the page again; its slides are not added a second time.
        wizard.restart();
        auto *show = wizard.findChild<SlideShow *>(QStringLiteral("slideShow"));
        QVERIFY(show);
        // The pictures are there: the show is taller than any picture alone.
        QVERIFY(show->sizeHint().height() > 150);
        auto *next = wizard.findChild<QPushButton *>(QStringLiteral("slideShowNextButton"));
        auto *previous = wizard.findChild<QPushButton *>(QStringLiteral("slideShowPreviousButton"));
        QVERIFY(!next->icon().isNull());
        QVERIFY(!previous->icon().isNull());
        next->click();
        QCOMPARE(show->currentSlide(), 1);
        // From slide 1 the first click leads to 0 and the second wraps to 3, so there are four
        // slides. Had the second restart() added them again, the last index would be 7.
        previous->click();
        previous->click();
        QCOMPARE(show->currentSlide(), 3);
        next->click();
        QCOMPARE(show->currentSlide(), 0);
        // isHidden() rather than isVisible(): the wizard is never shown in this test, so nothing
        // in it is visible, but a button hidden on purpose would still be told apart.
        QVERIFY(!wizard.findChild<QPushButton *>(QStringLiteral("createAccountButton"))->isHidden());
        QVERIFY(!wizard.findChild<QLabel *>(QStringLiteral("hostYourOwnServerLabel"))->isHidden());

        auto *login = wizard.findChild<QPushButton *>(QStringLiteral("loginButton"));
        // The default button is the one the Enter key presses.
        QVERIFY(login->isDefault());
        login->click();
        QCOMPARE(wizard.currentId(), int(PellionWizard::PageServerAddress));
    }

    // The label under the buttons looks like a link under the pointer and reports a click.
    void welcomePageLinkLabel()
    {
        PellionWizard wizard;
        wizard.restart();
        auto *label = wizard.findChild<QLabel *>(QStringLiteral("hostYourOwnServerLabel"));
        QVERIFY(label);
        // Sent by hand, so the real pointer's position plays no part. The three points are the
        // position in the widget, in the window and on the screen.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(label, &enter);
        QVERIFY(label->font().underline());
        QCOMPARE(label->cursor().shape(), Qt::PointingHandCursor);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(label, &leave);
        QVERIFY(!label->font().underline());
        QCOMPARE(label->cursor().shape(), Qt::ArrowCursor);
        // QLabel itself has no clicked() signal and the label is known here only as a QLabel, so
        // the signal is named as text and looked up at run time.
        QSignalSpy clicked(label, SIGNAL(clicked()));
        QTest::mouseClick(label, Qt::LeftButton);
        QCOMPARE(clicked.size(), 1);
    }

    void loginUrlParsing_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        // Parts are separated by "&", and key and value by the first colon only, as the server's
        // value contains colons of its own.
        QTest::newRow("plain") << "cv://login/server:https://cloud.example.com&user:ann&password:secret"
                               << "https://cloud.example.com" << "ann" << "secret";
        QTest::newRow("any order, other keys, empty parts")
            << "cv://login/password:pw&&color:red&user:ann&server:https://h" << "https://h" << "ann" << "pw";
        // Of "user:a" and "user:b" the later one wins.
        QTest::newRow("last of a repeated key") << "cv://login/user:a&user:b&server:https://h&password:p"
                                                << "https://h" << "b" << "p";
        QTest::newRow("no scheme gets https") << "cv://login/server:cloud.example.com&user:ann&password:p"
                                              << "https://cloud.example.com" << "ann" << "p";
        QTest::newRow("http stays http") << "cv://login/server:http://h&user:ann&password:p" << "http://h" << "ann" << "p";
        QTest::newRow("plus is a space") << "cv://login/server:https://h&user:ann+b&password:a+b" << "https://h" << "ann b" << "a b";
        // The first decoding turns %2B into "+", which then becomes a space like a plain plus.
        QTest::newRow("encoded plus is a space too") << "cv://login/server:https://h&user:ann%2Bb&password:p"
                                                     << "https://h" << "ann b" << "p";
        // %252B becomes %2B in the first decoding, so no plus is there to turn into a space, and
        // the second decoding yields "+".
        QTest::newRow("twice-encoded plus survives") << "cv://login/server:https://h&user:ann%252Bb&password:p"
                                                     << "https://h" << "ann+b" << "p";
        // %2526 becomes %26 and only then "&", so the password is not cut at the separator.
        QTest::newRow("encoded ampersand in the password")
            << "cv://login/server:https://h&user:ann&password:a%2526b" << "https://h" << "ann" << "a&b";
        // "Server" and "User" count as unknown keys and are ignored, so they cannot replace the
        // lower-case ones.
        QTest::newRow("keys are case-sensitive") << "cv://login/Server:https://evil&User:x&server:https://h&user:ann&password:p"
                                                 << "https://h" << "ann" << "p";
        QTest::newRow("nothing") << "cv://login/" << "https://" << "" << "";
    }
    void loginUrlParsing()
    {
        QFETCH(QString, url);
        QFETCH(QString, server);
        QFETCH(QString, user);
        QFETCH(QString, password);
        const WebViewLoginUrl::Login login = WebViewLoginUrl::parse(QUrl(url));
        QCOMPARE(login.server, server);
        QCOMPARE(login.user, user);
        QCOMPARE(login.password, password);
    }

    void acceptLanguage_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("header");
        // The C locale names no language, so English stands in for it.
        QTest::newRow("C") << "C" << "en,*";
        // The underscore becomes a hyphen, and English is not listed a second time as the
        // fallback.
        QTest::newRow("English") << "en_GB" << "en-GB,*";
        // Any other language comes first, then English, then whatever the server has.
        QTest::newRow("German") << "de_DE" << "de-DE,en,*";
    }
    void acceptLanguage()
    {
        QFETCH(QString, locale);
        QFETCH(QString, header);
        QCOMPARE(WebViewLoginUrl::acceptLanguage(locale), header);
    }

    void loginPageLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("followedOnHttp");
        QTest::addColumn<bool>("followedOnHttps");
        QTest::addColumn<bool>("toBrowser");
        // The two follow columns are mayFollow() with its second argument false and true, that is
        // for a login page on http and on https.
        QTest::newRow("https") << "https://h/help" << true << true << true;
        QTest::newRow("http") << "http://h/help" << true << false << true;
        // The result address must be followed even from https, as it carries the login back to the
        // wizard, but it must never reach the browser, since it contains the password.
        QTest::newRow("result address") << "cv://login/server:https://h&user:u&password:p" << true << true << false;
        // A page on http is not held back at all, while one on https may go only to https and cv
        // addresses. The browser takes http and https alone.
        QTest::newRow("file") << "file:///etc/passwd" << true << false << false;
        QTest::newRow("script") << "javascript:alert(1)" << true << false << false;
        QTest::newRow("other program") << "mailto:a@h" << true << false << false;
        // The scheme would do, but without a host there is nothing for the browser to open.
        QTest::newRow("no host") << "https:///x" << true << true << false;
    }
    void loginPageLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, followedOnHttp);
        QFETCH(bool, followedOnHttps);
        QFETCH(bool, toBrowser);
        QCOMPARE(WebViewLoginUrl::mayFollow(QUrl(url), false), followedOnHttp);
        QCOMPARE(WebViewLoginUrl::mayFollow(QUrl(url), true), followedOnHttps);
        QCOMPARE(WebViewLoginUrl::opensInBrowser(QUrl(url)), toBrowser);
    }

    void webLoginAddress_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("login");
        QTest::newRow("bare") << "https://h" << "https://h/index.php/login/flow";
        // The path of a server in a subdirectory is kept, and its closing slash is not doubled.
        QTest::newRow("with slash") << "https://h/cloud/" << "https://h/cloud/index.php/login/flow";
    }
    void webLoginAddress()
    {
        QFETCH(QString, server);
        QFETCH(QString, login);
        // Compared as QUrl, so the parsed addresses count and not the spelling of the text.
        QCOMPARE(WebViewLoginUrl::loginPage(server), QUrl(login));
    }
};

// This test needs no settings of its own before the application starts, so main() is left to the
// shared macro.
TLN_TEST_WIDGETS_MAIN(TestWizardWidgets)
#include "tst_wizardwidgets.moc"
