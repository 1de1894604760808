/*
 * Exports the library's symbols while it is built, imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(TLN_BUILD_LOWSYNC_LIB)
#define TLN_LOWSYNC_EXPORT Q_DECL_EXPORT
#else
#define TLN_LOWSYNC_EXPORT Q_DECL_IMPORT
#endif
