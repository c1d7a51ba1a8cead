// The repair command (-r).
#pragma once

int repair_archive(const char* progname, const char* archive_path, const char* out_dir,
                   int max_level, const char* entry_filter, int verbose, double time_budget);
