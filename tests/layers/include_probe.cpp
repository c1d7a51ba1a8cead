// SPDX-License-Identifier: BSD-2-Clause
// Compiled by the layer tests with one header named on the command line:
// it builds when that header belongs to the probe's layer or one below it,
// and must not build for a header of a layer above.
#include ULVAR_PROBE_HEADER

int ulvar_layer_probe() { return 0; }
