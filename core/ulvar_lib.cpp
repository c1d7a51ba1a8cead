#include "core/ulvar_lib.h"

const char* ulvar_progname = "ulvar";

void ulvar_set_progname(const char* name) { ulvar_progname = name; }
