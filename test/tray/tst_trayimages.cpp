// The tray's theme icons in one colour and the rule that keeps server images on the accounts' own
// servers.

#include "testenvironment.h"
#include "svgimageprovider.h"
#include "theme.h"
#include "trayimageprovider.h"

#include <QGuiApplication>
#include <QIcon>
#include <QTest>

#include <memory>

using namespace TLN;

class TestTrayImages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recolouredIcon_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("red, extra part ignored") << QStringLiteral("more.svg/#ff0000/extra") << QColor(Qt::red);
        QTest::newRow("no colour is black") << QStringLiteral("more.svg") << QColor(Qt::black);
        QTest::newRow("half transparent keeps its alpha") << QStringLiteral("more.svg/#80ff0000") << QColor(255, 0, 0, 128);
    }

    void recolouredIcon()
    {
        QFETCH(QString, id);
        QFETCH(QColor, colour);
        Ui::SvgImageProvider provider;
        QSize size;
        const QImage image = provider.requestImage(id, &size, QSize(32, 32));
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(32, 32));
        // The most opaque pixel lies inside the icon, away from its smoothed edges.
        QColor inside(Qt::transparent);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y).alpha() > inside.alpha())
                    inside = image.pixelColor(x, y);
            }
        }
        QCOMPARE(inside.red(), colour.red());
        QCOMPARE(inside.green(), colour.green());
        QCOMPARE(inside.blue(), colour.blue());
        QVERIFY2(qAbs(inside.alpha() - colour.alpha()) <= 2, qPrintable(QString::number(inside.alpha())));
    }

    void blackUsesThePrecolouredCopy()
    {
        Ui::SvgImageProvider provider;
        QSize size;
        const QImage image = provider.requestImage(QStringLiteral("state-ok.svg/#000000"), &size, QSize(24, 24));
        const QImage copy = QIcon(Theme::themePrefix + QStringLiteral("black/state-ok.svg")).pixmap(QSize(24, 24)).toImage();
        QCOMPARE(image.convertToFormat(QImage::Format_ARGB32), copy.convertToFormat(QImage::Format_ARGB32));
    }

    void badIdsGiveNoImage_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("empty") << QString();
        QTest::newRow("slashes") << QStringLiteral("///");
        QTest::newRow("bad colour") << QStringLiteral("more.svg/notacolour");
        QTest::newRow("missing file") << QStringLiteral("nothing-here.svg/#ff0000");
    }

    void badIdsGiveNoImage()
    {
        QFETCH(QString, id);
        Ui::SvgImageProvider provider;
        QSize size;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(".*")));
        QVERIFY(provider.requestImage(id, &size, QSize(16, 16)).isNull());
    }

    void serverImagesStayOnTheAccountsServer_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("fetched");
        QTest::newRow("below the account") << QStringLiteral("http://127.0.0.1:8080/cloud/avatar/x.png") << true;
        QTest::newRow("the account itself") << QStringLiteral("http://127.0.0.1:8080/cloud") << true;
        QTest::newRow("prefix without boundary") << QStringLiteral("http://127.0.0.1:8080/cloudy/x.png") << false;
        QTest::newRow("look-alike with user info")
            << QStringLiteral("http://127.0.0.1:8080@127.0.0.1:9090/cloud/x.png") << false;
        QTest::newRow("other port") << QStringLiteral("http://127.0.0.1:9090/cloud/x.png") << false;
        QTest::newRow("other scheme") << QStringLiteral("https://127.0.0.1:8080/cloud/x.png") << false;
        QTest::newRow("other host") << QStringLiteral("http://example.org:8080/cloud/x.png") << false;
        QTest::newRow("relative") << QStringLiteral("/cloud/x.png") << false;
    }

    void serverImagesStayOnTheAccountsServer()
    {
        QFETCH(QString, url);
        QFETCH(bool, fetched);
        QCOMPARE(AsyncImageResponse::isBelowAccountUrl(QUrl(url), QUrl(QStringLiteral("http://127.0.0.1:8080/cloud"))), fetched);
    }

    // A row of a file that is not on the disk (a placeholder of the suffix mode has another
    // name there) still shows a file icon, not only the action's small sign.
    void fileIconsOfMissingFiles_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("on the disk") << true;
        QTest::newRow("not on the disk") << false;
    }

    void fileIconsOfMissingFiles()
    {
        QFETCH(bool, exists);
        const QString path = Test::TestEnvironment::makeTempDir(QStringLiteral("icons")) + QStringLiteral("/notes.txt");
        if (exists)
            QVERIFY(Test::writeFile(path, "notes"));
        TrayImageProvider provider;
        std::unique_ptr<QQuickImageResponse> response(
            provider.requestImageResponse(QStringLiteral(":/fileicon") + path, QSize(32, 32)));
        auto *image = static_cast<AsyncImageResponse *>(response.get());
        QTRY_VERIFY(!image->image().isNull());
    }
};

TLN_TEST_WIDGETS_MAIN(TestTrayImages)
#include "tst_trayimages.moc"
