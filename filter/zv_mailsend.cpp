// (being written)
#include "zv_mailsend.h"
