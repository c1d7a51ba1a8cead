// SPDX-License-Identifier: BSD-2-Clause
// Uses b, whose source uses a: a circle through the sources.
#include "core/a.h"
#include "core/b.h"
