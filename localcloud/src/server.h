#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "auth.h"
#include "db.h"
#include "http_util.h"
#include "realtime.h"
#include "rest.h"
#include "storage.h"

namespace localcloud {

struct ServerConfig {
  std::string host = "127.0.0.1";
  unsigned short port = 54321;
  std::filesystem::path data_dir;
  std::vector<std::string> site_urls;
  std::vector<std::string> providers{"google", "apple"};
};

// Makes the data folder (private) when it is absent.
void prepare_data_dir(const std::filesystem::path& data_dir);
// Reads the signing secret of the data folder, making a random one (mode 0600) at first start.
std::string load_or_create_secret(const std::filesystem::path& data_dir);

// Open connections, in all and per peer address, so that a flood cannot exhaust file handles.
class ConnectionCount {
 public:
  ConnectionCount(std::size_t total, std::size_t per_address)
      : total_limit_(total), per_address_limit_(per_address) {}
  bool take(const boost::asio::ip::address& peer);
  void give_back(const boost::asio::ip::address& peer);

 private:
  std::size_t total_limit_, per_address_limit_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_address_;
};

// One taken place in a ConnectionCount, given back when the connection ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionCount> count, boost::asio::ip::address peer)
      : count_(std::move(count)), peer_(std::move(peer)) {}
  ~ConnectionSlot() { count_->give_back(peer_); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ConnectionCount> count_;
  boost::asio::ip::address peer_;
};

// What a request's head alone decides: an answer without reading the body (an unknown route,
// a missing or bad key, a body too large), or how large a body may follow and who sends it.
struct Admission {
  std::optional<HttpResponse> answer;
  std::size_t body_limit = 0;
  Principal who;
};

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
  bool valid_api_key(const std::string& key) const { return auth_->valid_api_key(key); }

 private:
  void accept();

  boost::asio::ip::tcp::acceptor acceptor_;
  // Waits before accepting again after an error (such as running out of file handles), so that
  // the failing accept does not spin.
  boost::asio::steady_timer accept_retry_;
  std::shared_ptr<ConnectionCount> connections_;
  std::string host_;
  unsigned short port_ = 0;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<RealtimeHub> hub_;
  std::unique_ptr<Rest> rest_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace localcloud
