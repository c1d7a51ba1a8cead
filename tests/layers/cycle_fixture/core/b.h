// SPDX-License-Identifier: BSD-2-Clause
// A module below a, as its header claims.
#pragma once
#include "core/base.h"
