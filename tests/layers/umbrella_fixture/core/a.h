// SPDX-License-Identifier: BSD-2-Clause
// A module of its own.
#pragma once

int a_value();
