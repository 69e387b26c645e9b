#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auth.h"
#include "rest.h"

namespace localcloud {

// The change feed's channel protocol, apart from the socket: each connection hands in the
// text frames it receives and gets back the frames to send through its callback.
class RealtimeHub {
 public:
  using Send = std::function<void(const std::string&)>;
  explicit RealtimeHub(const Auth& auth) : auth_(auth) {}

  // `array_form` is the 2.0.0 framing ([join_ref, ref, topic, event, payload]).
  std::uint64_t connect(Send send, bool array_form);
  void disconnect(std::uint64_t connection);
  void receive(std::uint64_t connection, const std::string& text);
  void publish(const std::vector<Change>& changes);

 private:
  struct Subscription {
    int id;
    std::string event;  // *, INSERT, UPDATE or DELETE
    std::string table;
    std::string filter_text;
    std::optional<std::string> filter_user;
  };
  struct Channel {
    std::string join_ref;
    std::string token;  // the access token the channel acts with; empty for the anonymous key
    std::vector<Subscription> subscriptions;
  };
  struct Connection {
    Send send;
    bool array_form;
    std::map<std::string, Channel> channels;  // by topic
  };

  void push(const Connection& c, const nlohmann::json& join_ref, const nlohmann::json& ref,
            const std::string& topic, const std::string& event, const nlohmann::json& payload);
  void join(Connection& c, const nlohmann::json& join_ref, const nlohmann::json& ref,
            const std::string& topic, const nlohmann::json& payload);

  const Auth& auth_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t next_connection_ = 1;
  int next_subscription_ = 1;
};

}  // namespace localcloud
