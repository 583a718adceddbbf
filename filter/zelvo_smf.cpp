// (being written)
#include "zelvo_smf.h"
