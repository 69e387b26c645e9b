#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
  // Delivers to the channels of each change's owner and table only; the cost of a write does
  // not grow with other users' subscriptions.
  void publish(const std::vector<Change>& changes);
  // True when some channel listens to `user_id`'s rows of `table`.
  bool listening(const std::string& user_id, const std::string& table) const {
    return listeners_.contains({user_id, table});
  }
  // True when some channel of the connection acts for a signed-in user.
  bool acts_for_user(std::uint64_t connection) const;
  // Sessions of `user_id` were ended: its channels acting with them hear nothing more.
  void sessions_ended(const std::string& user_id);

 private:
  struct Subscription {
    int id;
    std::string event;  // *, INSERT, UPDATE or DELETE
    std::string table;
    std::optional<std::string> filter_user;
  };
  struct Channel {
    std::string join_ref;
    // The live user session the channel acts with, checked when it joins or its token
    // changes; none for the anonymous key.
    std::optional<Principal> who;
    std::string token;
    // Whose channels it counts among: the user it was joined for, or nobody's (the anonymous
    // key). An ended session leaves it counted there until it leaves, so that ending sessions
    // cannot carry channels past either bound.
    std::string counted_for;
    std::vector<Subscription> subscriptions;
  };
  struct Connection {
    Send send;
    bool array_form;
    std::map<std::string, Channel> channels;  // by topic
  };
  using ChannelRef = std::pair<std::uint64_t, std::string>;  // connection, topic

  void push(const Connection& c, const nlohmann::json& join_ref, const nlohmann::json& ref,
            const std::string& topic, const std::string& event, const nlohmann::json& payload);
  void join(std::uint64_t id, Connection& c, const nlohmann::json& join_ref,
            const nlohmann::json& ref, const std::string& topic, const nlohmann::json& payload);
  // Keep the indexes in step with a channel: attach after setting its user and subscriptions,
  // detach before changing them or dropping it.
  void attach(const ChannelRef& ref, const Channel& channel);
  void detach(const ChannelRef& ref, const Channel& channel);
  // Stops a channel's deliveries (an ended session or an expired token).
  void revoke(const ChannelRef& ref, Channel& channel);
  // Whether `counted_for` may hold one more channel besides `replaced` (a channel it gives up).
  bool has_room(const std::string& counted_for, const Channel* replaced) const;
  void count_in(const std::string& counted_for);
  void count_out(const std::string& counted_for);
  // Channels holding `subscriptions` in all have closed.
  void closed(std::size_t subscriptions);

  const Auth& auth_;
  std::map<std::uint64_t, Connection> connections_;
  // Channels by the user they act for, and those listening to a (user, table).
  std::map<std::string, std::set<ChannelRef>> by_user_;
  std::map<std::pair<std::string, std::string>, std::set<ChannelRef>> listeners_;
  // Channels held by each user, and by all anonymous callers together under "".
  std::map<std::string, std::size_t> channel_counts_;
  // Subscriptions of channels closed since the memory was last handed back.
  std::size_t closed_subscriptions_ = 0;
  std::uint64_t next_connection_ = 1;
  int next_subscription_ = 1;
};

}  // namespace localcloud
