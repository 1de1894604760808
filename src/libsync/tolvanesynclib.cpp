#include "tolvanesynclib.h"
// Anchors the export macro of the sync library.
