#include "windowgeometry.h"

#include "asserts.h"
#include "configfile.h"

#include <QHeaderView>
#include <QLoggingCategory>
#include <QWidget>

namespace TLN::WindowGeometry {

namespace {

Q_LOGGING_CATEGORY(lcWindowGeometry, "corvath.sync.configfile", QtInfoMsg)

// An unnamed widget is a programming error: its geometry would land at the top level.
void reportUnnamedObject(const char *condition, int line)
{
    qCCritical(lcWindowGeometry, TLN_ASSERT_MESSAGE_FORMAT, condition,
        TLN::Detail::sourceFileForMessage(__FILE__).constData(), line);
}

} // namespace

void save(QWidget *widget)
{
    if (widget->objectName().isNull())
        reportUnnamedObject("!w->objectName().isNull()", __LINE__);
    ConfigFile().setGeometryState(widget->objectName(), widget->saveGeometry());
}

void restore(QWidget *widget)
{
    widget->restoreGeometry(ConfigFile().geometryState(widget->objectName()));
}

void saveHeader(QHeaderView *header)
{
    if (!header)
        return;
    if (header->objectName().isEmpty())
        reportUnnamedObject("!header->objectName().isEmpty()", __LINE__);
    ConfigFile().setGeometryState(header->objectName(), header->saveState());
}

void restoreHeader(QHeaderView *header)
{
    if (!header)
        return;
    if (header->objectName().isNull())
        reportUnnamedObject("!header->objectName().isNull()", __LINE__);
    header->restoreState(ConfigFile().headerState(header->objectName()));
}

} // namespace TLN::WindowGeometry
