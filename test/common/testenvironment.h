#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace TLN::Test {

/// Points HOME, the XDG folders and the configuration folder of the process at a fresh
/// temporary folder, so that a test never reads or writes the real user's files.
/// Must be set up before the QCoreApplication exists (see TLN_TEST_MAIN).
class TestEnvironment
{
public:
    static void setUp();
    /// The temporary folder that stands in for the user's home.
    static QString home();
    /// A new empty folder below home(), unique per call.
    static QString makeTempDir(const QString &prefix = QStringLiteral("dir"));

private:
    static std::unique_ptr<QTemporaryDir> &root();
};

/// Writes `data` to `path`, creating the parent folders; returns false on failure.
bool writeFile(const QString &path, const QByteArray &data);
/// writeFile, then gives the file the modification time `mtime` (seconds since the epoch), so
/// that a later write within the same second still counts as a change.
bool writeFileWithModTime(const QString &path, const QByteArray &data, qint64 mtime);
/// Reads the whole file, or an empty array when it cannot be read.
QByteArray readFile(const QString &path);
/// Every file below `root` (hidden ones too), by its path relative to `root`, with its content;
/// the sync journals (".sync_*") stay out.
QMap<QString, QByteArray> filesBelow(const QString &root);
/// Reproducible bytes that compress badly.
QByteArray randomBytes(qsizetype size, quint32 seed = 42);

} // namespace TLN::Test

#define TLN_TEST_MAIN_IMPL(TestObject, AppClass)                                                   \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TLN::Test::TestEnvironment::setUp();                                                       \
        AppClass app(argc, argv);                                                                  \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

/// Qt Test main without a GUI, with an isolated environment.
#define TLN_TEST_MAIN(TestObject) TLN_TEST_MAIN_IMPL(TestObject, QCoreApplication)
/// Qt Test main with a QGuiApplication (offscreen), with an isolated environment.
#define TLN_TEST_GUI_MAIN(TestObject) TLN_TEST_MAIN_IMPL(TestObject, QGuiApplication)
/// Qt Test main with a QApplication (widgets, offscreen), with an isolated environment.
#define TLN_TEST_WIDGETS_MAIN(TestObject) TLN_TEST_MAIN_IMPL(TestObject, QApplication)
