#pragma once

#include "vfssuffix.h"

#include <QObject>
#include <QtPlugin>

namespace TLN {

/// What the plug-in loader finds in the file "tolvanesync_vfs_suffix": one new VfsSuffix for
/// each sync folder.
class SuffixVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsSuffix>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TLN_PLUGINFACTORY_IID FILE "vfspluginmetadata.json")
    Q_INTERFACES(TLN::PluginFactory)
};

} // namespace TLN
