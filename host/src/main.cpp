// The desktop program's entry point.

#include "run_host.h"

int main(int argc, char** argv) { return tavrel::run_host(argc, argv); }
