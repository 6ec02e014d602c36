// ostrilo BOARD [--gui] [--config CONFIG] [--report REPORT] [--csv CSV]
#include "ostrilo/launcher.hpp"

int main(int argc, char** argv) { return ostrilo::program_main(argc, argv); }
