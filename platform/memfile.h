// CMemFile is part of the exported interface (channel descriptions write into it);
// its declaration lives with the public headers.
#pragma once

#include "kovard/memfile.h"
