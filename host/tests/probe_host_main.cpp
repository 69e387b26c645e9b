// The host with the test channel: what the window tests and the benchmark start.
#include "run_host.h"
#include "shell/test_hooks.h"

int main(int argc, char** argv) {
  return tavrel::run_host(argc, argv, tavrel::shell::install_test_hooks);
}
