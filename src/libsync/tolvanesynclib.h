/*
 * Exports the sync library's symbols while building it, imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(TLN_BUILD_SYNC_LIB)
#define TLN_SYNC_EXPORT Q_DECL_EXPORT
#else
#define TLN_SYNC_EXPORT Q_DECL_IMPORT
#endif
