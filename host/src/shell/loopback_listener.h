#pragma once

// The loopback sign-in listener: where the browser's sign-in redirect comes back to.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace tavrel {

// The loopback sign-in listener: small HTTP servers on 127.0.0.1 (and ::1 on the same port when
// the machine has it) that answer every request with one page and report the address asked for.
// Never bound to anything but loopback. Runs on the thread-default main context.
class LoopbackListeners {
 public:
  using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  explicit LoopbackListeners(Emit emit);
  ~LoopbackListeners();
  LoopbackListeners(const LoopbackListeners&) = delete;
  LoopbackListeners& operator=(const LoopbackListeners&) = delete;

  // The port of a new listener, or why none could be started.
  std::variant<std::uint16_t, std::string> start(std::string response_html);
  // Stops the listener on that port; false when there is none.
  bool cancel(std::uint16_t port);

  struct Listener;

 private:
  Emit emit_;
  std::map<std::uint16_t, std::shared_ptr<Listener>> listeners_;
};

}  // namespace tavrel
