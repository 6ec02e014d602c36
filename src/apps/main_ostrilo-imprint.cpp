// ostrilo-imprint BOARD SNAPSHOT: the child program of the isolated board read.
#include "ostrilo/imprint.hpp"

int main(int argc, char** argv) { return ostrilo::imprint_main(argc, argv); }
