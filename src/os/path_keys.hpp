// The job keys are part of which file a path names.
#pragma once

#include "os/identity.hpp"
