// SPDX-License-Identifier: BSD-2-Clause
// Standard output for every mode, with the first write error kept.
#pragma once

// A listing or a status line that cannot be written (a full disk, a
// closed descriptor) is an I/O error, not a success with lines missing.  Every mode writes through stdio, so a failed
// write leaves the stream's error flag set; output_flush records the first
// error's errno where a mode flushes on its way, output_finish flushes at the
// end and, when any write failed, prints "write error on standard output"
// with that error and raises status to at least 2.
// output_install, called once before anything is printed, puts standard
// output behind a stream that keeps the first write error.
void output_install();
// -q: from now on standard output's text is dropped (data written to its
// descriptor directly, an archive or -O's files, is not).
void output_quiet();
bool output_is_quiet();
void output_flush();
[[nodiscard]] int output_finish(int status);
// The message alone, for a mode whose own output stream (the archive of
// -c to "-") failed.
void output_report_error(int err);
