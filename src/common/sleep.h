#pragma once
// The one interruptible sleep: every wait of a task that can be stopped ends at once on stop.
// SleepFor(d, stop[, clock]) lives with the time seam it waits on.
#include "common/clock.h"
