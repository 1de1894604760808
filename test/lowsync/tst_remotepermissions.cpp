/*
 * Checks how the server's permission letters become a RemotePermissions value and how that value
 * is stored and read back. A value is null until something is received or set; after that it stays
 * non-null even with no permission left, and the stored form keeps the two apart as nothing versus
 * a single space. Letters are written in a fixed table order, so equal sets give equal stored
 * bytes. The mount root property can change M into m while the server's string is being read.
 */
#include "remotepermissions.h"
#include "testenvironment.h"

#include <QtTest>

using namespace TLN;

class TestRemotePermissions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fromServerString_data()
    {
        QTest::addColumn<QString>("letters");
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<QVariant>("mountRoot"); // invalid: the property is absent
        QTest::addColumn<QByteArray>("dbValue");

        const int ignore = int(RemotePermissions::IgnoreMountRootProperty);
        const int use = int(RemotePermissions::UseMountRootProperty);
        // An empty string from the server is still an answer: it is stored as one space, which
        // later reads back as "known, but nothing allowed".
        QTest::newRow("empty grants nothing") << "" << ignore << QVariant() << QByteArray(" ");
        QTest::newRow("table order, not input order") << "RGDNVCKSM" << ignore << QVariant() << QByteArray("GDNVCKRSM");
        QTest::newRow("all letters") << "mMSRKCVNDWG" << ignore << QVariant() << QByteArray("GWDNVCKRSMm");
        // Unknown characters, the space among them, are skipped and repeats collapse: "GGxg W?"
        // leaves G and W. Lower-case g is a stranger too.
        QTest::newRow("repeats and strangers ignored") << "GGxg W?" << ignore << QVariant() << QByteArray("GW");
        // A missing property counts as "not the mount root", so M becomes m. Under the ignore
        // setting the same letters keep M.
        QTest::newRow("mount root absent") << "RGDNVCKSM" << use << QVariant() << QByteArray("GDNVCKRSm");
        QTest::newRow("mount root true") << "RGDNVCKSM" << use << QVariant(QStringLiteral("true"))
                                         << QByteArray("GDNVCKRSM");
        QTest::newRow("mount root false")
            << "RGDNVCKSM" << use << QVariant(QStringLiteral("false")) << QByteArray("GDNVCKRSm");
        // The comparison is exact. "FALSE" neither matches "false" nor counts as absent, so M
        // stays.
        QTest::newRow("mount root FALSE is not false")
            << "M" << use << QVariant(QStringLiteral("FALSE")) << QByteArray("M");
        // The property only converts an M that was sent; it does not add m by itself.
        QTest::newRow("no M is left alone") << "GS" << use << QVariant(QStringLiteral("false")) << QByteArray("GS");
    }
    void fromServerString()
    {
        QFETCH(QString, letters);
        QFETCH(int, algorithm);
        QFETCH(QVariant, mountRoot);
        QFETCH(QByteArray, dbValue);

        QMap<QString, QString> stringProps;
        QVariantMap variantProps;
        // An unrelated entry keeps the maps from being empty of strings, so the "absent" rows test
        // a missing key and not just an empty map.
        stringProps.insert(QStringLiteral("other"), QStringLiteral("x"));
        if (mountRoot.isValid()) {
            stringProps.insert(QStringLiteral("is-mount-root"), mountRoot.toString());
            variantProps.insert(QStringLiteral("is-mount-root"), mountRoot);
        }
        const auto alg = static_cast<RemotePermissions::MountedPermissionAlgorithm>(algorithm);
        // The string map and the variant map go through separate overloads, which have to agree
        // for every row.
        const auto fromStrings = RemotePermissions::fromServerString(letters, alg, stringProps);
        const auto fromVariants = RemotePermissions::fromServerString(letters, alg, variantProps);

        QVERIFY(!fromStrings.isNull());
        QCOMPARE(fromStrings.toDbValue(), dbValue);
        QCOMPARE(fromStrings.toString(), QString::fromLatin1(dbValue));
        QCOMPARE(fromVariants, fromStrings);
        // Reading the stored form applies no mount root rule, so an m that was stored comes back
        // as m.
        QCOMPARE(RemotePermissions::fromDbValue(dbValue), fromStrings);
    }

    void nullValue()
    {
        const RemotePermissions none;
        QVERIFY(none.isNull());
        QCOMPARE(none.toDbValue(), QByteArray());
        QVERIFY(none.toString().isEmpty());
        QVERIFY(RemotePermissions::fromDbValue(QByteArray()).isNull());
        // Null survives the round trip as an empty byte array.
        QCOMPARE(RemotePermissions::fromDbValue(none.toDbValue()), none);
        // Received but empty is not the same as never received.
        QVERIFY(RemotePermissions::fromDbValue(" ") != none);
    }

    void setAndUnset()
    {
        RemotePermissions perm;
        // Setting a permission on a null value also makes it non-null.
        perm.setPermission(RemotePermissions::IsShared);
        QVERIFY(!perm.isNull());
        QVERIFY(perm.hasPermission(RemotePermissions::IsShared));
        QVERIFY(!perm.hasPermission(RemotePermissions::CanRead));
        QCOMPARE(perm.toDbValue(), QByteArray("S"));

        perm.unsetPermission(RemotePermissions::IsShared);
        // Taking away the last permission does not bring back null, so the stored form is a space
        // and not an empty array.
        QVERIFY(!perm.isNull());
        QCOMPARE(perm.toDbValue(), QByteArray(" "));
        QCOMPARE(RemotePermissions::fromDbValue(perm.toDbValue()), perm);
    }

    void eachLetterIsItsBit()
    {
        // The position in this string is the bit number. The space at index 0 stands at the
        // not-null bit, which is why both loops start at 1.
        const QString table = QStringLiteral(" GWDNVCKRSMm");
        for (int bit = 1; bit <= RemotePermissions::IsMountedSub; ++bit) {
            const auto perm = RemotePermissions::fromServerString(
                table.mid(bit, 1), RemotePermissions::IgnoreMountRootProperty, QMap<QString, QString>());
            // Checks the full row for each letter, so a letter that set a neighbouring bit as well
            // would be noticed.
            for (int other = 1; other <= RemotePermissions::IsMountedSub; ++other) {
                QCOMPARE(perm.hasPermission(static_cast<RemotePermissions::Permissions>(other)), other == bit);
            }
        }
        // R is at index 8 of the table, matching CanReshare. Moving a letter would change the
        // meaning of stored bits.
        QCOMPARE(int(RemotePermissions::CanReshare), 8);
        QCOMPARE(RemotePermissions::notNullMask, quint16(1));
    }
};

TLN_TEST_MAIN(TestRemotePermissions)
#include "tst_remotepermissions.moc"
