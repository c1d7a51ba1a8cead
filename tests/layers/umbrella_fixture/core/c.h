// SPDX-License-Identifier: BSD-2-Clause
// Another module of its own.
#pragma once

int c_value();
