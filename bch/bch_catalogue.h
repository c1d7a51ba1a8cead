// SPDX-License-Identifier: BSD-2-Clause
// The constant catalogue data (generated; see bch/gen_catalogue).  The
// tables themselves are declared in bch/bch.h.
//
// Result convention of the BCH layer: an int result is 0 for success and -1
// for failure, a count is never negative but for -1 on failure, a length is 0
// and a pointer null on failure; nothing here prints or ends the process.
#pragma once

#include "bch/bch.h"
