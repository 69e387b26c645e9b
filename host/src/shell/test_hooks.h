#pragma once

// Linked only into the probe build of the host that the window tests and the benchmark drive;
// never into the shipped program.

#include "shell.h"

namespace tavrel::shell {

// Every web view gets: the JSON in $TAVREL_TEST_PAGE_ENV as window.__tavrelTest before the
// page's scripts run; the script in $TAVREL_TEST_PAGE_SCRIPT, run in the top-level document once
// it has been parsed; a message channel "tavrelTest" whose messages are printed as
// "page-report <text>" lines on stdout; and a "load-finished <label>" line when its page has
// loaded.
void install_test_hooks(Builder& builder);

}  // namespace tavrel::shell
