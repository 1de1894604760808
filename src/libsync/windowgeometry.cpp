/*
 * Each call hands the widget to a temporary ConfigFile of its own, so nothing is held here between
 * a save and a restore.
 */
#include "windowgeometry.h"

#include "configfile.h"

#include <QHeaderView>
#include <QWidget>

namespace TLN::WindowGeometry {

void save(QWidget *widget)
{
    ConfigFile().saveGeometry(widget);
}

void restore(QWidget *widget)
{
    ConfigFile().restoreGeometry(widget);
}

void saveHeader(QHeaderView *header)
{
    ConfigFile().saveGeometryHeader(header);
}

void restoreHeader(QHeaderView *header)
{
    ConfigFile().restoreGeometryHeader(header);
}

} // namespace TLN::WindowGeometry
