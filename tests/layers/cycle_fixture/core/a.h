// SPDX-License-Identifier: BSD-2-Clause
// A module that stands on b.
#pragma once
