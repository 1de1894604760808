// A virtual-files plug-in for the loader's tests. One source builds every variant; the build
// picks the interface id and metadata file, and TLN_TEST_PLUGIN_KIND picks how it misbehaves.
#include "vfs.h"

#include <QtPlugin>

namespace {

class TestVfs : public TLN::VfsOff
{
    Q_OBJECT

public:
    using VfsOff::VfsOff;
    Mode mode() const override { return WithSuffix; }
    QString fileSuffix() const override { return QStringLiteral(".tolvanetest"); }
};

#if TLN_TEST_PLUGIN_KIND == 1
// Declares the right interface id in its metadata but does not implement it.
class TestVfsPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TLN_TEST_PLUGIN_IID FILE "testvfsplugin.json")
};
#elif TLN_TEST_PLUGIN_KIND == 2
// Implements the factory but creates something that is no Vfs.
class TestVfsPlugin : public QObject, public TLN::PluginFactory
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TLN_TEST_PLUGIN_IID FILE "testvfsplugin.json")
    Q_INTERFACES(TLN::PluginFactory)

public:
    QObject *create(QObject *parent) override { return new QObject(parent); }
};
#else
class TestVfsPlugin : public QObject, public TLN::DefaultPluginFactory<TestVfs>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TLN_TEST_PLUGIN_IID FILE "testvfsplugin.json")
    Q_INTERFACES(TLN::PluginFactory)
};
#endif

} // namespace

#include "testvfsplugin.moc"
