#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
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

class Server {
 public:
  Server(boost::asio::io_context& io, const ServerConfig& config);
  ~Server();
  unsigned short port() const { return port_; }
  std::string url() const;
  const std::string& anon_key() const { return auth_->anon_key(); }

  // Everything but the WebSocket upgrade; also used by the HTTP sessions.
  HttpResponse handle(const HttpRequest& request);
  RealtimeHub& hub() { return *hub_; }
  bool valid_api_key(const std::string& key) const { return auth_->valid_api_key(key); }

 private:
  void accept();

  boost::asio::ip::tcp::acceptor acceptor_;
  std::string host_;
  unsigned short port_ = 0;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<RealtimeHub> hub_;
  std::unique_ptr<Rest> rest_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace localcloud
