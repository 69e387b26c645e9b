#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "auth.h"
#include "data_folder.h"
#include "db.h"
#include "http_util.h"
#include "peer.h"
#include "realtime.h"
#include "rest.h"
#include "storage.h"
#include "unique_fd.h"

namespace localcloud {

struct ServerConfig {
  std::string host = "127.0.0.1";
  unsigned short port = 54321;
  std::filesystem::path data_dir;
  std::vector<std::string> site_urls;
  std::vector<std::string> providers{"google", "apple"};
};

// Open connections, capped below the file-handle limit so that a flood cannot exhaust it. At
// the cap, the connection that has waited longest between requests (or in front of its first)
// is closed to make room for a new one; only when every connection is busy is a new one refused.
// Change-feed sockets take at most three places in four: one that acts for a signed-in user is
// busy for its life, and the rest is kept for requests.
class Connections {
 public:
  // A connection as the count sees it; closes itself when asked to give way.
  class Member {
   public:
    virtual void give_way() = 0;

   protected:
    ~Member() = default;
  };
  struct Entry {
    Member* member = nullptr;
    bool idle = true;     // between requests: may give way
    bool counted = true;  // false once asked to give way
    bool feed = false;    // a change-feed socket
  };
  using Place = std::list<Entry>::iterator;

  explicit Connections(std::size_t limit) : limit_(limit), feed_limit_(limit - limit / 4) {}
  // A place for a new connection, made by closing the longest idle one at the cap; nullopt when
  // every connection is busy.
  std::optional<Place> take();
  // Makes the connection a change-feed socket, closing the longest idle one at their limit;
  // false when every change-feed socket is busy.
  bool make_feed(Place place);
  void give_back(Place place);
  // An idle connection goes to the back of the line: the longest idle give way first.
  void set_idle(Place place, bool idle);
  std::size_t open() const { return count_; }
  std::size_t limit() const { return limit_; }

 private:
  // Asks the longest idle connection (of change-feed sockets only, with `feeds_only`) to give
  // way; false when there is none.
  bool close_longest_idle(bool feeds_only);

  std::size_t limit_;
  std::size_t feed_limit_;
  std::size_t count_ = 0;
  std::size_t feeds_ = 0;
  std::list<Entry> line_;  // front: idle the longest
};

// One place in Connections, given back when the connection ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<Connections> connections, Connections::Place place)
      : connections_(std::move(connections)), place_(place) {}
  ~ConnectionSlot() { connections_->give_back(place_); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  void set_member(Connections::Member* member) { place_->member = member; }
  void set_idle(bool idle) { connections_->set_idle(place_, idle); }
  bool make_feed() { return connections_->make_feed(place_); }

 private:
  std::shared_ptr<Connections> connections_;
  Connections::Place place_;
};

// Bytes of request bodies being read, by all connections together: a body past what is left is
// answered 503, so that memory stays bounded whatever the number of connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  std::size_t limit() const { return limit_; }
  bool take(std::size_t bytes) {
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
    return true;
  }
  void give_back(std::size_t bytes) { used_ -= bytes; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

// What a request's head alone decides: an answer without reading the body (an unknown route,
// a missing or bad key, a body too large), or how large a body may follow and who sends it.
struct Admission {
  std::optional<HttpResponse> answer;
  std::size_t body_limit = 0;
  Principal who;
};

// Serves on `io` (one thread runs it). Connections are accepted, their peers checked and those
// of other users refused on a thread of the server's own, so that no number of refused
// connections holds up this user's requests.
class Server {
 public:
  Server(boost::asio::io_context& io, const ServerConfig& config);
  ~Server();
  unsigned short port() const { return port_; }
  std::string url() const;
  const std::string& anon_key() const { return auth_->anon_key(); }

  // Checks route, key and token from the head; `request.body` is not looked at.
  Admission admit(const HttpRequest& head);
  // Everything but the WebSocket upgrade, for a request that admit() let through.
  HttpResponse handle(const HttpRequest& request, const Principal& who);
  RealtimeHub& hub() { return *hub_; }
  const std::shared_ptr<BodyBudget>& bodies() { return bodies_; }
  bool valid_api_key(const std::string& key) const { return auth_->valid_api_key(key); }

 private:
  // On the gate's thread: waits for connections, then takes and checks them in turns while any
  // wait.
  void wait_for_connections();
  void take_connections();
  // Answers refused connections in turns, paced, while any wait.
  void refuse_waiting();
  // Sends a connection of this user to the serving thread, or queues another's to be refused.
  void check(boost::asio::ip::tcp::socket socket);
  // True when the other end of a connection is a process of the user running this server.
  bool own_user(const boost::asio::ip::tcp::endpoint& local,
                const boost::asio::ip::tcp::endpoint& peer);
  // On the serving thread: a connection of this user.
  void serve(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& io_;
  std::shared_ptr<Connections> connections_;
  std::shared_ptr<BodyBudget> bodies_;
  // The gate: its own thread accepts, checks and refuses. Everything below is used on it only.
  boost::asio::io_context gate_io_{1};
  boost::asio::ip::tcp::acceptor acceptor_{gate_io_};
  // Waits before accepting again after an error (such as running out of file handles), so that
  // the failing accept does not spin.
  boost::asio::steady_timer accept_retry_{gate_io_};
  // Connections of other local users waiting for their 403 (as many as the handles left allow,
  // past which they are answered and closed at once), and those being answered with what they
  // sent drained (at most half as many as the connection cap).
  std::deque<boost::asio::ip::tcp::socket> to_refuse_;
  bool refusal_turn_due_ = false;
  boost::asio::steady_timer refusal_pace_{gate_io_};
  std::shared_ptr<std::size_t> refusing_ = std::make_shared<std::size_t>(0);
  const std::size_t refused_at_once_;
  const std::size_t waiting_refusals_;
  PeerOwners peer_owners_;
  std::thread gate_thread_;
  std::string host_;
  unsigned short port_ = 0;
  DataFolder data_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<RealtimeHub> hub_;
  std::unique_ptr<Rest> rest_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace localcloud
