// SPDX-License-Identifier: BSD-2-Clause
// What a test (-t) says about the layers that protect the entries: the
// recovery record's damage report and verdict, and the state of the index,
// the record and the trailer for the summary line and --strict.
//
// Result convention: the status is raised (never lowered) through the
// pointer given; the texts are returned.
#pragma once

#include <string>

#include "core/entry_index.h"

// Checks the recovery record, if the archive has one, and prints its damage
// report; damage that cannot be rebuilt makes the status 3.  "All
// repairable" promises what -r --in-place then does: when the record alone
// cannot rebuild the damage, a scratch copy in the temporary directory is
// healed the same way with BCH's standard decode, and the verdict is that
// heal's.  The deep decoders are left to -r: they may restore more, but a
// test does not spend their budget.
// state (may be null) is then the record's for the summary line: "ok",
// "damaged, repairable", "damaged", or "unreadable" when the archive
// cannot be read; it is left as it is when there is no record.
// `checked` is a check of the archive already made (by reading through the
// record), `healed` set when its verdict already is a heal's.
struct heal_outcome;
void report_record(const char* archive, int* status, std::string* state = nullptr,
                   const heal_outcome* checked = nullptr, bool healed = false);

// The state of every layer that protects the entries, for the summary of
// -t and for --strict: "index S, record S, trailer S", each S one of ok,
// none, damaged (the record also "damaged, repairable", the index also
// "damaged, corrected"), or missing when the
// trailer's table lists a section that cannot be found.  *damaged is set
// when any layer is damaged or missing, and when the global header's
// reserved bytes are not zero.
// is: what the walk's start found of the index (loading and checking it
// again would read every header a second time); index_mended: its section
// was damaged and its own protection put it right ("damaged, corrected").
std::string protection_layers(const char* archive, const std::string& record, index_state is, bool index_mended,
                              bool* damaged);
