// (being written)
#include "zv_dfork.h"
