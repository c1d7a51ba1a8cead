// SPDX-License-Identifier: BSD-2-Clause
// The floor: includes nothing.
#pragma once
