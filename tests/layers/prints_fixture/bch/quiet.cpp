// SPDX-License-Identifier: BSD-2-Clause
// A bch source the probe lets pass: its only words of printing and ending
// are a comment (exit(1), stderr) and a string.
const char* quiet_text() { return "perror(stderr) exit(3)"; }
