// SPDX-License-Identifier: BSD-2-Clause
// The "ratio" hand-off to the companion program ulvar-archratio.
#pragma once

int cmd_ratio(int argc, char** argv);
