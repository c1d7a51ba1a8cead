// SPDX-License-Identifier: BSD-2-Clause
// The archive core's headers in one include, for the layers above the core
// and the tests while they move to the headers they use.  Core files never
// include it: each of them includes exactly what it uses.  It declares
// nothing of its own.
#pragma once

#include "core/base.h"
#include "core/crc.h"
#include "core/format.h"
#include "core/entry_header.h"
#include "core/lz.h"
#include "core/entry_codec.h"
#include "core/entry_stream.h"
#include "core/selectors.h"
#include "core/archive_open.h"
#include "core/report.h"
#include "core/sha256.h"
