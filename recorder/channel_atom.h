// Channel atoms and the database data type of recorded quantities; the declarations
// are public (the recording component's class holds atoms).
#pragma once

#include "kovard/recorder_atoms.h"
