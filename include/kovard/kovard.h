// Kovard: results database files for circuit and system simulations.
// This header declares everything the library exports.
#pragma once

#include "kovard/storage.h"
