// SPDX-License-Identifier: BSD-2-Clause
// Every module in one include, and nothing of its own: the umbrella the
// check must name.
#pragma once

/* The modules, in the order they can be read. */
#include "core/a.h"
#include "core/c.h"
#include "core/b.h"
