// SPDX-License-Identifier: BSD-2-Clause
// Stands on a and c and declares one thing of its own: not an umbrella,
// however many headers it includes.
#pragma once

#include "core/a.h"
#include "core/c.h"

/* What b adds. */
int b_value();
