#include "cli/ulvar.h"

int main() { return 1; }
