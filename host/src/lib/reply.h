#pragma once

// The answer of a page call, given exactly once.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tavrel {

// The one answer of a page call: a JSON value or a rejection text. Whatever happens, the page
// hears exactly once: later answers are dropped, and a call dropped unanswered is rejected.
class CallReply {
 public:
  using Sink = std::function<void(bool ok, const std::string& json_or_text)>;

  explicit CallReply(Sink sink) : sink_(std::move(sink)) {}
  CallReply(const CallReply&) = delete;
  CallReply& operator=(const CallReply&) = delete;
  ~CallReply() {
    if (sink_) reject("the host dropped the call without an answer");
  }

  void resolve(const nlohmann::json& value) {
    if (auto sink = take()) {
      sink(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  void reject(std::string_view text) {
    if (auto sink = take()) sink(false, std::string(text));
  }

 private:
  Sink take() { return std::exchange(sink_, nullptr); }
  Sink sink_;
};

using Reply = std::shared_ptr<CallReply>;

inline Reply make_reply(CallReply::Sink sink) {
  return std::make_shared<CallReply>(std::move(sink));
}

}  // namespace tavrel
