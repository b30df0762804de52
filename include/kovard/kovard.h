// Kovard: results database files for circuit and system simulations.
// This header declares everything the library exports.
#pragma once

#include "kovard/auto_kvb_access.h"
#include "kovard/chanvia.h"
#include "kovard/com_database.h"
#include "kovard/dispatch.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kernova.h"
#include "kovard/kvb_stream_base.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/language_module.h"
#include "kovard/progress_display.h"
#include "kovard/storage.h"
#include "kovard/stream_base.h"
#include "kovard/text.h"
#include "kovard/variant.h"
#include "kovard/window_handle.h"
