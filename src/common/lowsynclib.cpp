#include "lowsynclib.h"
// The low-level library has no global state of its own; this unit only anchors the export macro.
