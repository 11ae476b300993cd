// The files a run holds for itself are part of which file a path names.
#pragma once

#include "os/identity.hpp"
