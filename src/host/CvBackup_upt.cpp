/*
 * Hands the arguments to cvb::RunProcess and exits with its result.
 */
#include "host/host.h"

int main(int argc, char** argv) { return cvb::RunProcess(argc, argv); }
