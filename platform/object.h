// CObject is part of the exported interface; its declaration lives with the public
// headers.
#pragma once

#include "kovard/object.h"
