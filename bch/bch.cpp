#include "bch/bch.h"
