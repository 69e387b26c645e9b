/*
 * Runs the channel protocol of the change feed. Each socket's text frames come in through receive,
 * which answers heartbeats, joins and leaves channels, and swaps a channel's access token; every
 * answer goes out through push in that socket's own framing. A channel acting for a signed-in user
 * sits in two indexes, by_user_ and listeners_, which attach and detach keep in step with its user
 * and subscriptions. publish looks up only the channels listening to a change's (user, table)
 * pair. channel_counts_ caps channels per user and for all anonymous callers together, and closed
 * hands freed memory back once enough subscriptions have gone.
 */
#include "realtime.h"

#include <malloc.h>

#include <ctime>

#include "schema.h"

namespace localcloud {

namespace {
using json = nlohmann::json;

// Wraps a status and a response object as the payload of a phx_reply frame.
json reply(const std::string& status, const json& response) {
  return {{"status", status}, {"response", response}};
}

// Anything but a JSON string reads as empty, so a missing or numeric topic, event or token counts
// as absent rather than throwing.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Bounds what one socket, and one user across sockets, can make the server hold, whoever the
// caller is: the client's topics are short names ("realtime:" and a few words or ids). All
// anonymous callers together hold what one user may.
constexpr std::size_t kMaxChannels = 100;
constexpr std::size_t kMaxTopicBytes = 256;
constexpr std::size_t kMaxRefBytes = 64;
constexpr std::size_t kMaxSubscriptions = 100;
constexpr std::size_t kMaxChannelsPerUser = 500;
// Once channels of this many subscriptions have closed, what they held is handed back to the
// system: the allocator would otherwise keep it for the life of the process.
constexpr std::size_t kTrimAfterSubscriptions = 1000;

long long now_seconds() { return static_cast<long long>(std::time(nullptr)); }
}  // namespace

// Ids start at 1 and only grow, so a ChannelRef left from a closed socket cannot name a newer
// connection.
std::uint64_t RealtimeHub::connect(Send send, bool array_form) {
  const auto id = next_connection_++;
  connections_[id] = Connection{std::move(send), array_form, {}};
  return id;
}

// Each channel is detached and uncounted before the connection is erased. The indexes hold refs
// that publish and sessions_ended resolve with at(), which would throw on a ref left behind.
void RealtimeHub::disconnect(std::uint64_t connection) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  std::size_t subscriptions = 0;
  for (const auto& [topic, channel] : it->second.channels) {
    detach({connection, topic}, channel);
    count_out(channel.counted_for);
    subscriptions += channel.subscriptions.size();
  }
  connections_.erase(it);
  closed(subscriptions);
}

// An unknown connection counts as acting for nobody.
bool RealtimeHub::acts_for_user(std::uint64_t connection) const {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return false;
  for (const auto& [topic, channel] : it->second.channels)
    if (channel.who) return true;
  return false;
}

// Anonymous channels never enter the indexes, so they get no changes. A subscription filtered to
// another user's id is left out of listeners_, since publish looks only under the change owner's
// id.
void RealtimeHub::attach(const ChannelRef& ref, const Channel& channel) {
  if (!channel.who) return;
  by_user_[channel.who->user_id].insert(ref);
  for (const auto& s : channel.subscriptions)
    if (!s.filter_user || *s.filter_user == channel.who->user_id)
      listeners_[{channel.who->user_id, s.table}].insert(ref);
}

// Erases the ref under the same keys attach used and drops sets that become empty, so listening()
// turns false once the last listener leaves. Keys attach skipped are just not found.
void RealtimeHub::detach(const ChannelRef& ref, const Channel& channel) {
  if (!channel.who) return;
  auto erase_from = [&](auto& index, const auto& key) {
    const auto it = index.find(key);
    if (it == index.end()) return;
    it->second.erase(ref);
    if (it->second.empty()) index.erase(it);
  };
  erase_from(by_user_, channel.who->user_id);
  for (const auto& s : channel.subscriptions)
    erase_from(listeners_, std::make_pair(channel.who->user_id, s.table));
}

// counted_for is left as it is, so the channel still counts against its old user until it leaves
// or is rejoined.
void RealtimeHub::revoke(const ChannelRef& ref, Channel& channel) {
  detach(ref, channel);
  channel.who.reset();
  channel.token.clear();
}

// Example: a user holding 500 channels who rejoins one of them has 499 once the replaced channel
// is taken off, so the join passes; a new topic for that user does not.
bool RealtimeHub::has_room(const std::string& counted_for, const Channel* replaced) const {
  const auto it = channel_counts_.find(counted_for);
  std::size_t held = it == channel_counts_.end() ? 0 : it->second;
  if (replaced && replaced->counted_for == counted_for) --held;
  return held < kMaxChannelsPerUser;
}

void RealtimeHub::count_in(const std::string& counted_for) { ++channel_counts_[counted_for]; }

// Expects an entry to exist: each call pairs with an earlier count_in of the same name.
void RealtimeHub::count_out(const std::string& counted_for) {
  const auto it = channel_counts_.find(counted_for);
  if (--it->second == 0) channel_counts_.erase(it);
}

// Example: three sockets closing with 400 subscriptions each reach 1200 on the third, which resets
// the total to 0 and calls malloc_trim.
void RealtimeHub::closed(std::size_t subscriptions) {
  closed_subscriptions_ += subscriptions;
  if (closed_subscriptions_ < kTrimAfterSubscriptions) return;
  closed_subscriptions_ = 0;
  ::malloc_trim(0);
}

// Only channels whose stored token no longer names a live user are revoked; a channel that moved
// to another valid token keeps its deliveries.
void RealtimeHub::sessions_ended(const std::string& user_id) {
  const auto it = by_user_.find(user_id);
  if (it == by_user_.end()) return;
  // A copy, because revoke erases from by_user_ while the loop walks it.
  const std::set<ChannelRef> refs = it->second;
  for (const auto& ref : refs) {
    Channel& channel = connections_.at(ref.first).channels.at(ref.second);
    if (!auth_.user_of(channel.token)) revoke(ref, channel);
  }
}

// The array form puts the five fields in their fixed order; the object form names them.
void RealtimeHub::push(const Connection& c, const json& join_ref, const json& ref,
                       const std::string& topic, const std::string& event, const json& payload) {
  json frame;
  if (c.array_form)
    frame = json::array({join_ref, ref, topic, event, payload});
  else
    frame = {{"join_ref", join_ref},
             {"ref", ref},
             {"topic", topic},
             {"event", event},
             {"payload", payload}};
  // The replace handler turns invalid UTF-8 in client-given strings into replacement characters
  // instead of letting dump throw.
  c.send(frame.dump(-1, ' ', false, json::error_handler_t::replace));
}

void RealtimeHub::receive(std::uint64_t connection, const std::string& text) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  Connection& c = it->second;
  const json frame = parse_json_body(text);
  json join_ref, ref, payload;
  std::string topic, event;
  // A five-element array is the 2.0.0 framing. In an object, missing fields default to null,
  // except payload, which defaults to an empty object.
  if (frame.is_array() && frame.size() == 5) {
    join_ref = frame[0];
    ref = frame[1];
    topic = text_of(frame[2]);
    event = text_of(frame[3]);
    payload = frame[4];
  } else if (frame.is_object()) {
    join_ref = frame.value("join_ref", json(nullptr));
    ref = frame.value("ref", json(nullptr));
    topic = text_of(frame.value("topic", json(nullptr)));
    event = text_of(frame.value("event", json(nullptr)));
    payload = frame.value("payload", json::object());
  } else {
    return;  // not a frame of this protocol
  }

  // Heartbeats need no joined channel and are answered on the phoenix topic with a null join_ref.
  if (topic == "phoenix" && event == "heartbeat") {
    push(c, nullptr, ref, topic, "phx_reply", reply("ok", json::object()));
    return;
  }
  // A join of a topic already held goes through join too and replaces that channel.
  if (event == "phx_join") {
    join(connection, c, join_ref, ref, topic, payload);
    return;
  }
  const auto channel = c.channels.find(topic);
  // Frames for a topic never joined get an error only when they carry a ref to answer; the rest
  // are dropped.
  if (channel == c.channels.end()) {
    if (!ref.is_null())
      push(c, join_ref, ref, topic, "phx_reply", reply("error", {{"reason", "unmatched topic"}}));
    return;
  }
  if (event == "phx_leave") {
    // Copied first: the erase below destroys the channel holding it.
    const json channel_join_ref = channel->second.join_ref;
    detach({connection, topic}, channel->second);
    count_out(channel->second.counted_for);
    const std::size_t subscriptions = channel->second.subscriptions.size();
    c.channels.erase(channel);
    closed(subscriptions);
    push(c, channel_join_ref, ref, topic, "phx_reply", reply("ok", json::object()));
    push(c, channel_join_ref, nullptr, topic, "phx_close", json::object());
    return;
  }
  // The channel is always revoked first and reattached only under a live user with room. A user
  // without room is handled like an unknown token: the channel stays revoked and is told so,
  // unless the token is the API key.
  if (event == "access_token" && payload.is_object()) {
    const std::string token = text_of(payload.value("access_token", json(nullptr)));
    Channel& ch = channel->second;
    const ChannelRef here{connection, topic};
    auto who = auth_.user_of(token);
    // Passing &ch means moving the channel to the user it already counts for needs no extra room.
    if (who && !has_room(who->user_id, &ch)) who.reset();
    revoke(here, ch);
    if (who) {
      // The count moves from the channel's previous owner to the new user.
      count_out(ch.counted_for);
      ch.counted_for = who->user_id;
      count_in(ch.counted_for);
      ch.who = std::move(who);
      ch.token = token;
      attach(here, ch);
    } else if (!auth_.valid_api_key(token)) {
      // A token that is no longer a live session stops the deliveries.
      push(c, ch.join_ref, nullptr, topic, "system",
           {{"extension", "system"}, {"status", "error"}, {"message", "Invalid token"}});
    }
  }
  // Broadcast and presence are not offered; their frames are ignored.
}

// Every check runs before an existing channel of the same topic is touched, so a failed rejoin
// leaves the old channel and its deliveries as they were.
void RealtimeHub::join(std::uint64_t id, Connection& c, const json& join_ref, const json& ref,
                       const std::string& topic, const json& payload) {
  auto fail = [&](const std::string& reason) {
    push(c, join_ref, ref, topic, "phx_reply", reply("error", {{"reason", reason}}));
  };
  if (topic.rfind("realtime:", 0) != 0 || !payload.is_object()) return fail("unknown topic");
  // A channel keeps its join_ref: the client's are short counters.
  if (text_of(join_ref).size() > kMaxRefBytes)
    return fail("join_ref longer than " + std::to_string(kMaxRefBytes) + " bytes");
  if (topic.size() > kMaxTopicBytes) {
    // Answered without the topic: nothing of it is held or sent back.
    push(c, join_ref, ref, "", "phx_reply",
         reply("error",
               {{"reason", "topic longer than " + std::to_string(kMaxTopicBytes) + " bytes"}}));
    return;
  }
  // Rejoining a topic already held does not need a free slot.
  if (!c.channels.contains(topic) && c.channels.size() >= kMaxChannels)
    return fail("too many channels on one socket");
  Channel channel;
  channel.join_ref = text_of(join_ref);
  const std::string token = text_of(payload.value("access_token", json(nullptr)));
  // An empty token joins anonymously; a non-empty one must be a live session or the API key.
  if (!token.empty()) {
    channel.who = auth_.user_of(token);
    if (channel.who)
      channel.token = token;
    else if (!auth_.valid_api_key(token))
      return fail("Invalid token");
  }
  // Anonymous channels keep counted_for empty, the one bucket shared by all anonymous callers.
  if (channel.who) channel.counted_for = channel.who->user_id;
  const auto existing = c.channels.find(topic);
  if (!has_room(channel.counted_for, existing != c.channels.end() ? &existing->second : nullptr))
    return fail(channel.who ? "too many channels for one user" : "too many anonymous channels");
  const json config = payload.value("config", json::object());
  const json changes =
      config.is_object() ? config.value("postgres_changes", json::array()) : json::array();
  if (changes.is_array() && changes.size() > kMaxSubscriptions)
    return fail("too many postgres_changes in one channel");
  json answered = json::array();
  for (const auto& wanted : changes.is_array() ? changes : json::array()) {
    if (!wanted.is_object()) return fail("malformed postgres_changes entry");
    Subscription s;
    s.event = text_of(wanted.value("event", json(nullptr)));
    s.table = text_of(wanted.value("table", json(nullptr)));
    const std::string schema = text_of(wanted.value("schema", json(nullptr)));
    const std::string filter_text = text_of(wanted.value("filter", json(nullptr)));
    if (s.event != "*" && s.event != "INSERT" && s.event != "UPDATE" && s.event != "DELETE")
      return fail("unknown event " + s.event);
    if (schema != "public" || !find_table(s.table))
      return fail("unknown table " + schema + "." + s.table);
    // Example: "user_id=eq.<uuid>" leaves the uuid after the 11-character prefix. The min keeps
    // substr in range for a shorter filter, which then fails the prefix test.
    if (!filter_text.empty()) {
      const std::string prefix = "user_id=eq.";
      const std::string user = filter_text.substr(std::min(prefix.size(), filter_text.size()));
      if (filter_text.rfind(prefix, 0) != 0 || !is_uuid(user))
        return fail("only the filter user_id=eq.<id> is supported");
      s.filter_user = user;
    }
    // Ids come from one counter for the whole hub; a delivery's ids tell the client which of its
    // subscriptions matched.
    s.id = next_subscription_++;
    json entry = {{"id", s.id}, {"event", s.event}, {"schema", schema}, {"table", s.table}};
    if (wanted.contains("filter")) entry["filter"] = wanted["filter"];
    answered.push_back(entry);
    channel.subscriptions.push_back(std::move(s));
  }
  const bool has_changes = !channel.subscriptions.empty();
  // The old channel is detached and uncounted only now, after every check passed; count_in below
  // counts the new one.
  if (existing != c.channels.end()) {
    detach({id, topic}, existing->second);
    count_out(existing->second.counted_for);
  }
  Channel& joined = c.channels[topic] = std::move(channel);
  count_in(joined.counted_for);
  attach({id, topic}, joined);
  push(c, join_ref, ref, topic, "phx_reply", reply("ok", {{"postgres_changes", answered}}));
  // topic.substr(9) drops the nine-character "realtime:" prefix checked above.
  if (has_changes)
    push(c, join_ref, nullptr, topic, "system",
         {{"channel", topic.substr(9)},
          {"extension", "postgres_changes"},
          {"message", "Subscribed to PostgreSQL"},
          {"status", "ok"}});
}

// Each change costs one index lookup. Its data object is built once and shared by every channel
// that listens.
void RealtimeHub::publish(const std::vector<Change>& changes) {
  const long long now = now_seconds();
  for (const auto& change : changes) {
    const auto listening = listeners_.find({change.user_id, change.table->name});
    if (listening == listeners_.end()) continue;
    json columns = json::array();
    for (const auto& col : change.table->columns)
      columns.push_back({{"name", col.name}, {"type", pg_type_name(col.type)}});
    json data = {{"schema", "public"},
                 {"table", change.table->name},
                 {"commit_timestamp", change.commit_timestamp},
                 {"type", change.type},
                 {"columns", std::move(columns)},
                 {"errors", nullptr}};
    if (!change.record.is_null()) data["record"] = change.record;
    if (!change.old_record.is_null()) data["old_record"] = change.old_record;
    // A copy: an expired channel leaves the index while it is walked.
    const std::set<ChannelRef> refs = listening->second;
    for (const auto& ref : refs) {
      const Connection& c = connections_.at(ref.first);
      Channel& channel = connections_.at(ref.first).channels.at(ref.second);
      // Every channel in listeners_ has a who, since attach skips those without one. A channel
      // whose session has expired is revoked at its first delivery after expiry.
      if (channel.who->expires_at <= now) {
        revoke(ref, channel);
        continue;
      }
      // One frame per channel lists every subscription the change matches. For example, a "*" and
      // an "UPDATE" subscription on the same table both put their ids into one frame for an
      // UPDATE.
      json ids = json::array();
      for (const auto& s : channel.subscriptions) {
        if (s.table != change.table->name) continue;
        if (s.event != "*" && s.event != change.type) continue;
        if (s.filter_user && *s.filter_user != change.user_id) continue;
        ids.push_back(s.id);
      }
      if (ids.empty()) continue;
      // Server-sent frames carry the channel's join_ref and a null ref.
      push(c, channel.join_ref, nullptr, ref.second, "postgres_changes",
           {{"ids", std::move(ids)}, {"data", data}});
    }
  }
}

}  // namespace localcloud
