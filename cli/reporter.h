// SPDX-License-Identifier: BSD-2-Clause
// The command's side of core/report.h: where the core's messages are
// printed and who ends the run when the core cannot go on.
//
// Result convention: that of the command layer (cli/views.h).
#pragma once

// Installs the command's reporter: every core message goes whole to
// standard error, in the order the core reports them, and the fatal
// callback (memory exhausted, die_oom) ends the process with the status it
// is given.  Called first thing in main, before anything can be reported.
void cli_reporter_install();
