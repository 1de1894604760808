/*
 * Runs tables of URLs and addresses through RequestTargetPolicy and compares its verdicts with the
 * expected ones. A policy is built from the account's URL, and that URL matters: a local target is
 * refused to an account on the web but can be allowed to one whose own server is local. Requests
 * are judged by their URL, resolved names by their address lists, and redirects also by the verb
 * and the URL they come from. Qt Test runs a test slot once for each row of the `_data` slot with
 * the same name, and columns are matched by their string names. Nothing is sent over the network.
 */
#include "requesttargetpolicy.h"

#include <QTest>

using namespace TLN;
using Verdict = RequestTargetPolicy::Verdict;


class TestRequestTargetPolicy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows differ in the target and in the account it is judged against. A target without a web
    // scheme or without a host is NotWebAddress whatever the account, as the rows for the local
    // server and for no account show.
    void testRequest_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("target");
        QTest::addColumn<Verdict>("verdict");

        const QString web = QStringLiteral("https://cloud.example.com/");
        const QString local = QStringLiteral("http://127.0.0.1:8080/");
        QTest::newRow("own server") << web << "https://cloud.example.com/remote.php/dav/x" << Verdict::Allowed;
        QTest::newRow("another web host") << web << "https://cdn.example.net/file" << Verdict::Allowed;
        QTest::newRow("plain http") << web << "http://cdn.example.net/file" << Verdict::Allowed;
        QTest::newRow("file") << web << "file:///home/user/.bashrc" << Verdict::NotWebAddress;
        QTest::newRow("qrc") << web << "qrc:/icons/a.png" << Verdict::NotWebAddress;
        QTest::newRow("data") << web << "data:text/plain,hello" << Verdict::NotWebAddress;
        QTest::newRow("ftp") << web << "ftp://cloud.example.com/x" << Verdict::NotWebAddress;
        // The scheme is right but the host is empty: the third slash already starts the path.
        QTest::newRow("no host") << web << "http:///etc/passwd" << Verdict::NotWebAddress;
        QTest::newRow("relative") << web << "/etc/passwd" << Verdict::NotWebAddress;
        QTest::newRow("loopback") << web << "http://127.0.0.1:9000/" << Verdict::LocalAddress;
        QTest::newRow("loopback elsewhere in 127/8") << web << "http://127.45.6.7/" << Verdict::LocalAddress;
        // In the short form the last number fills the remaining bytes, so 127.1 is 127.0.0.1.
        QTest::newRow("loopback short form") << web << "http://127.1/" << Verdict::LocalAddress;
        QTest::newRow("loopback as a number") << web << "http://2130706433/" << Verdict::LocalAddress;
        QTest::newRow("localhost") << web << "http://localhost:631/" << Verdict::LocalAddress;
        // Host names ignore case, and the trailing dot merely marks the name as fully qualified,
        // so this is still localhost.
        QTest::newRow("localhost upper case, dot") << web << "http://LOCALHOST./" << Verdict::LocalAddress;
        QTest::newRow("name under localhost") << web << "http://admin.localhost/" << Verdict::LocalAddress;
        QTest::newRow("ipv6 loopback") << web << "http://[::1]:8080/" << Verdict::LocalAddress;
        // An IPv4 address wrapped in IPv6 has to be judged by the IPv4 address inside it.
        QTest::newRow("ipv4-mapped loopback") << web << "http://[::ffff:127.0.0.1]/" << Verdict::LocalAddress;
        QTest::newRow("metadata service") << web << "http://169.254.169.254/latest/meta-data/" << Verdict::LocalAddress;
        QTest::newRow("ipv6 link-local") << web << "http://[fe80::1]/" << Verdict::LocalAddress;
        // The link-local block is fe80::/10. Ten fixed bits let the first group run from fe80 to
        // febf, so comparing with the text "fe80" would miss this one.
        QTest::newRow("ipv6 link-local high") << web << "http://[febf::1]/" << Verdict::LocalAddress;
        // Connecting to the unspecified address can reach the machine itself, so it counts as
        // local.
        QTest::newRow("unspecified") << web << "http://0.0.0.0:8080/" << Verdict::LocalAddress;
        QTest::newRow("ipv6 unspecified") << web << "http://[::]/" << Verdict::LocalAddress;
        QTest::newRow("private network is not local") << web << "http://10.0.0.5/" << Verdict::Allowed;
        QTest::newRow("just outside link-local") << web << "http://169.255.0.1/" << Verdict::Allowed;
        QTest::newRow("local server reaches loopback") << local << "http://127.0.0.1:9000/" << Verdict::Allowed;
        QTest::newRow("local server reaches localhost") << local << "http://localhost/" << Verdict::Allowed;
        // A loopback account opens loopback, not link-local: the kinds are permitted separately.
        QTest::newRow("local server, not the link") << local << "http://169.254.169.254/" << Verdict::LocalAddress;
        QTest::newRow("local server, still no file") << local << "file:///etc/passwd" << Verdict::NotWebAddress;
        // The account is link-local by IPv6 and the target by IPv4; the kind of address counts,
        // not its family.
        QTest::newRow("link server reaches link") << "https://[fe80::2]/"
                                                  << "http://169.254.169.254/" << Verdict::Allowed;
        QTest::newRow("no account: local allowed") << QString() << "http://localhost:8080/" << Verdict::Allowed;
        QTest::newRow("no account: still no file") << QString() << "file:///etc/passwd" << Verdict::NotWebAddress;
    }

    // Where a host name leads is judged by its addresses, against where the account's server is.
    void testResolved_data()
    {
        QTest::addColumn<QStringList>("target");
        QTest::addColumn<QStringList>("account");
        QTest::addColumn<Verdict>("verdict");

        const QStringList web { QStringLiteral("203.0.113.7") };
        QTest::newRow("web to web") << QStringList { "198.51.100.1" } << web << Verdict::Allowed;
        QTest::newRow("web to loopback") << QStringList { "127.0.0.1" } << web << Verdict::LocalAddress;
        QTest::newRow("web to link-local") << QStringList { "169.254.169.254" } << web << Verdict::LocalAddress;
        // One local address among several is enough to refuse, since a connection may use
        // whichever of them answers.
        QTest::newRow("one of several addresses is loopback")
            << QStringList { "198.51.100.1", "::1" } << web << Verdict::LocalAddress;
        QTest::newRow("mapped loopback") << QStringList { "::ffff:127.0.0.1" } << web << Verdict::LocalAddress;
        QTest::newRow("unspecified") << QStringList { "0.0.0.0" } << web << Verdict::LocalAddress;
        QTest::newRow("tunnelled server reaches loopback")
            << QStringList { "127.0.0.1" } << QStringList { "127.0.0.1" } << Verdict::Allowed;
        QTest::newRow("tunnelled server, not the link")
            << QStringList { "169.254.169.254" } << QStringList { "127.0.0.1" } << Verdict::LocalAddress;
        // With no addresses there is nothing to refuse, so the verdict is Allowed.
        QTest::newRow("no addresses") << QStringList {} << web << Verdict::Allowed;
    }

    void testResolved()
    {
        QFETCH(QStringList, target);
        QFETCH(QStringList, account);
        QFETCH(Verdict, verdict);
        const auto addresses = [](const QStringList &texts) {
            QList<QHostAddress> result;
            for (const QString &text : texts)
                result.append(QHostAddress(text));
            return result;
        };
        // The target's addresses come first, the account's second; swapped, "web to loopback"
        // would be judged as a loopback server reaching the web.
        QCOMPARE(RequestTargetPolicy::checkResolved(addresses(target), addresses(account)), verdict);
    }

    void testRequest()
    {
        QFETCH(QString, account);
        QFETCH(QString, target);
        QFETCH(Verdict, verdict);
        // The braces matter: with parentheses this line would declare a function taking a QUrl
        // named `account`. An empty account gives an empty QUrl, the "no account" case.
        const RequestTargetPolicy policy { QUrl(account) };
        QCOMPARE(policy.checkRequest(QUrl(target)), verdict);
    }

    void testRedirect_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("target");
        QTest::addColumn<Verdict>("verdict");

        const QString web = QStringLiteral("https://cloud.example.com/");
        const QString local = QStringLiteral("http://127.0.0.1:8080/");
        const QByteArrayList verbs { "GET", "HEAD", "PUT", "PROPFIND", "MOVE", "DELETE", "MKCOL", "POST" };
        for (const QByteArray &verb : verbs) {
            // Anything but GET and HEAD is held to the account's own origin, including DELETE and
            // MOVE, which change the server even without a body.
            const bool carriesData = verb != "GET" && verb != "HEAD";
            // The return type is spelled out because plain deduction would return QTestData by
            // value, and it can't be copied. Putting the verb in front keeps row names distinct,
            // such as "PUT loopback".
            const auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(QByteArray(verb + ' ' + name).constData());
            };
            row("same origin") << web << verb << "https://cloud.example.com/elsewhere" << Verdict::Allowed;
            row("file") << web << verb << "file:///home/user/.ssh/authorized_keys" << Verdict::NotWebAddress;
            row("other https host") << web << verb << "https://other.example.net/x"
                                    << (carriesData ? Verdict::OutsideAccount : Verdict::Allowed);
            // The port is part of the origin: 8443 differs from the default 443 although the host
            // is the same.
            row("other port") << web << verb << "https://cloud.example.com:8443/x"
                              << (carriesData ? Verdict::OutsideAccount : Verdict::Allowed);
            // LocalAddress is expected for PUT as well, so the check for local targets wins over
            // OutsideAccount.
            row("loopback") << web << verb << "http://127.0.0.1:9000/" << Verdict::LocalAddress;
            row("metadata") << web << verb << "http://169.254.169.254/" << Verdict::LocalAddress;
            row("local server, same origin") << local << verb << "http://127.0.0.1:8080/b" << Verdict::Allowed;
            row("local server, other port") << local << verb << "http://127.0.0.1:9000/"
                                            << (carriesData ? Verdict::OutsideAccount : Verdict::Allowed);
            row("local server, file") << local << verb << "file:///tmp/x" << Verdict::NotWebAddress;
        }
        const QString plain = QStringLiteral("http://cloud.example.com/");
        // Going from http to https on the same host still counts as the account when both use
        // their default port, here 80 and 443, or when the explicit port stays the same, as 8080
        // does in the next row. Another port or host, or the way back to http, does not.
        QTest::newRow("PUT upgraded to TLS")
            << plain << QByteArray("PUT") << "https://cloud.example.com/a" << Verdict::Allowed;
        QTest::newRow("PUT upgraded to TLS, same port") << "http://cloud.example.com:8080/" << QByteArray("PUT")
                                                        << "https://cloud.example.com:8080/a" << Verdict::Allowed;
        QTest::newRow("PUT upgraded to TLS, other port")
            << plain << QByteArray("PUT") << "https://cloud.example.com:9443/a" << Verdict::OutsideAccount;
        QTest::newRow("PUT upgraded to TLS, other host")
            << plain << QByteArray("PUT") << "https://other.example.com/a" << Verdict::OutsideAccount;
        QTest::newRow("PUT taken down to plain http")
            << web << QByteArray("PUT") << "http://cloud.example.com/a" << Verdict::OutsideAccount;
        QTest::newRow("no account: web to local")
            << QString() << QByteArray("GET") << "http://127.0.0.1/" << Verdict::LocalAddress;
    }

    void testRedirect()
    {
        QFETCH(QString, account);
        QFETCH(QByteArray, verb);
        QFETCH(QString, target);
        QFETCH(Verdict, verdict);
        const QUrl from = account.isEmpty() ? QUrl("https://updates.example.org/a") : QUrl(account).resolved(QUrl("a"));
        const RequestTargetPolicy policy { QUrl(account) };
        QCOMPARE(policy.checkRedirect(verb, from, QUrl(target)), verdict);
    }

    void testErrorTextsNameTheTargetWithoutSecrets()
    {
        const QUrl url(QStringLiteral("file://user:pw@/etc/passwd?token=abc"));
        const QString text = RequestTargetPolicy::errorText(Verdict::NotWebAddress, url);
        QVERIFY(text.contains(QLatin1String("/etc/passwd")));
        // The path "/etc/passwd" doesn't contain "pw" itself, so a match would not come from the
        // part that is meant to be shown.
        QVERIFY(!text.contains(QLatin1String("pw")));
        QVERIFY(!text.contains(QLatin1String("abc")));
        QVERIFY(RequestTargetPolicy::errorText(Verdict::Allowed, url).isEmpty());
    }
};

// QUrl and QHostAddress need no GUI, so a core application is enough.
QTEST_GUILESS_MAIN(TestRequestTargetPolicy)
#include "tst_requesttargetpolicy.moc"
