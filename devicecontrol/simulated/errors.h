// The simulated scale's name for the error its 6102 answers while no remote
// display is attached (the panel attaches one).
#pragma once
#include "core/errors.h"

enum : long {
    SIM_ERR_NO_DISPLAY = DEVCTL_ERR_NO_DISPLAY,
};
