// SPDX-License-Identifier: BSD-2-Clause
// The constant catalogue data (generated; see bch/gen_catalogue).  The
// tables themselves are declared in bch/bch.h.
#pragma once

#include "bch/bch.h"
