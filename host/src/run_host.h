#pragma once

// The host put together and run: the one place that wires the logic to the GTK shell.

#include <functional>

namespace tavrel {

namespace shell {
class Builder;
}

// Lets a build of the host add to the shell before it is built (page channels of a test build).
using BuilderExtension = std::function<void(shell::Builder&)>;

// The process entry: starts the platform services in their fixed order, builds the
// configuration, runs the event loop, and answers the exit code. A fatal start-up error aborts.
int run_host(int argc, char** argv, const BuilderExtension& extend = {});

}  // namespace tavrel
