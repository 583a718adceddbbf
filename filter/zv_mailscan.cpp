// (being written)
#include "zv_mailscan.h"
