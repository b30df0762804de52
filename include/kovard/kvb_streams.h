// The record classes: one per table kind of a results database.
#pragma once

#include "kovard/kvb_stream_analysis.h"
#include "kovard/kvb_stream_channel.h"
#include "kovard/kvb_stream_dataset.h"
#include "kovard/kvb_stream_exp.h"
#include "kovard/kvb_stream_params.h"
#include "kovard/kvb_stream_run.h"
#include "kovard/kvb_stream_version.h"
