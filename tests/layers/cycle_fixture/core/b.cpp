// SPDX-License-Identifier: BSD-2-Clause
// Calls back up into a.
#include "core/b.h"
#include "core/a.h"
