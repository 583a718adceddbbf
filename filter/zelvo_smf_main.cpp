// (being written)
#include "zelvo_smf.h"
int main(int argc, char **argv) { return smf_main(argc, argv); }
// Placeholder until the start-up is written.
int smf_main(int, char **) { return 70; }
