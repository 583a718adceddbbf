// (being written)
#include "zv_options.h"
