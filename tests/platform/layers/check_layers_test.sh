#!/usr/bin/env bash
# scripts/check_layers.sh on small source trees: each line of the table is one file
# and whether the check must pass with it.
set -euo pipefail
exec bash "$(dirname "$0")/../check_on_trees.sh" "$1" <<'TABLE'
pass|core/kvbase.cpp|#include "streams/record_codec.h"
pass|core/kvbase.cpp|#include "core/kvb_storage.h"
pass|automation/auto_kvb_access.cpp|#include "platform/automation/dispatch.h"
pass|platform/fs/vfs.h|#include "kovard/storage.h"
fail|platform/storage/api.cpp|#include "module/messages.h"
fail|module/messages.h|  #  include "core/kvb_storage.h"
fail|streams/kvb_stream_run.cpp|#include "core/kvb_storage.h"
fail|core/kvb_flush.cpp|#include "recorder/free_space.h"
fail|recorder/com_database.cpp|#include "automation/auto_kvb_walk.h"
pass|streams/kvb_database_access.cpp|#include "core/kvb_storage.h"
fail|streams/kvb_database_access.cpp|#include "recorder/free_space.h"
fail|include/kovard/kvbase.h|#include "platform/fs/vfs.h"
pass|include/kovard/kvbase.h|#include "kovard/storage.h"
pass|core/kvbase.cpp|// #include "automation/auto_kvb_walk.h" is not needed here
pass|outside/zuvreo.cpp|#include <core/stdlib.h>
fail|tools/kvb/walk.cpp|#include "platform/storage/names.h"
fail|tools/sim/record_sink.cpp|#include "core/kvb_storage.h"
pass|tools/kvb/walk.cpp|#include "tools/kvb/text.h"
pass|tools/kvb/walk.cpp|#include "kovard/text.h"
TABLE
