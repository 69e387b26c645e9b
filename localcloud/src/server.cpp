#include "server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <fstream>
#include <iostream>

#include "api_error.h"
#include "base64.h"
#include "query.h"

namespace localcloud {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

constexpr std::size_t kTableBodyLimit = 32u * 1024 * 1024;
// Bodies are read whole up to this, so that a too-large one still gets a readable answer.
constexpr std::size_t kHardBodyLimit = 64u * 1024 * 1024;
// A socket client that stops reading is dropped once this much waits for it, so that it
// cannot grow the server's memory without bound.
constexpr std::size_t kMaxQueuedBytes = 32u * 1024 * 1024;

void add_cors(HttpResponse& r) {
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Access-Control-Expose-Headers",
                         "Content-Range, Content-Location, X-Supabase-Api-Version");
}

bool header_list_ok(const std::string& v) {
  for (unsigned char c : v)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == ',' || c == ' ')) return false;
  return true;
}

HttpResponse preflight(const HttpRequest& request) {
  HttpResponse r;
  r.status = 204;
  r.content_type.clear();
  std::string asked = request.header("access-control-request-headers");
  if (asked.empty() || !header_list_ok(asked))
    asked =
        "authorization, apikey, content-type, x-client-info, prefer, accept-profile, "
        "content-profile, x-upsert, x-supabase-api-version, cache-control, x-retry-count";
  r.headers.emplace_back("Access-Control-Allow-Methods",
                         "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  r.headers.emplace_back("Access-Control-Allow-Headers", asked);
  r.headers.emplace_back("Access-Control-Max-Age", "86400");
  return r;
}

HttpResponse key_problem(bool missing) {
  if (missing)
    return json_response(401, {{"message", "No API key found in request"},
                               {"hint", "No `apikey` request header or url param was found."}});
  return json_response(401, {{"message", "Invalid API key"},
                             {"hint", "Use the anonymous key this server printed at start."}});
}

HttpResponse payload_too_large() {
  return json_response(413, {{"code", "PGRST413"},
                             {"message", "Payload too large"},
                             {"details", nullptr},
                             {"hint", nullptr}});
}

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, Server& server) : ws_(std::move(socket)), server_(server) {}

  void run(http::request<http::string_body> request, bool array_form) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(1024 * 1024);
    ws_.async_accept(request, [self = shared_from_this(), array_form](beast::error_code ec) {
      if (ec) return;
      std::weak_ptr<WsSession> weak = self;
      self->id_ = self->server_.hub().connect(
          [weak](const std::string& text) {
            if (auto s = weak.lock()) s->send(text);
          },
          array_form);
      self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->server_.hub().disconnect(self->id_);
        return;
      }
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->server_.hub().receive(self->id_, text);
      self->read();
    });
  }

  void send(const std::string& text) {
    if (dropped_) return;
    if (!queue_.empty() && queued_bytes_ + text.size() > kMaxQueuedBytes) {
      // The pending read then fails and leaves the hub.
      dropped_ = true;
      beast::get_lowest_layer(ws_).close();
      return;
    }
    queued_bytes_ += text.size();
    queue_.push_back(text);
    if (queue_.size() == 1) write_next();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      self->queued_bytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool dropped_ = false;
  std::uint64_t id_ = 0;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Server& server) : stream_(std::move(socket)), server_(server) {}
  void run() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(kHardBodyLimit);
    stream_.expires_after(std::chrono::seconds(300));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      HttpResponse r = payload_too_large();
      add_cors(r);
      write(std::move(r), false, 11);
      return;
    }
    if (ec) return;
    auto req = parser_->release();
    if (websocket::is_upgrade(req)) {
      upgrade(std::move(req));
      return;
    }
    HttpRequest request;
    request.method = std::string(req.method_string());
    const std::string target(req.target());
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    request.query = q == std::string::npos ? "" : target.substr(q + 1);
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      request.headers[name] = std::string(field.value());
    }
    request.body = std::move(req.body());
    HttpResponse r = server_.handle(request);
    write(std::move(r), req.keep_alive(), req.version());
  }

  void upgrade(http::request<http::string_body> req) {
    const std::string target(req.target());
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const auto params = parse_query_string(q == std::string::npos ? "" : target.substr(q + 1));
    std::string apikey, vsn = "1.0.0";
    for (const auto& [k, v] : params) {
      if (k == "apikey") apikey = v;
      if (k == "vsn") vsn = v;
    }
    if (path != "/realtime/v1/websocket") {
      write(json_response(404, {{"message", "Not found"}}), false, req.version());
      return;
    }
    if (apikey.empty() || !server_.valid_api_key(apikey)) {
      write(key_problem(apikey.empty()), false, req.version());
      return;
    }
    stream_.expires_never();
    std::make_shared<WsSession>(stream_.release_socket(), server_)
        ->run(std::move(req), vsn == "2.0.0");
  }

  void write(HttpResponse r, bool keep_alive, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), version);
    res->set(http::field::server, "tavrel-localcloud");
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res->insert(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
          if (ec) return;
          if (keep_alive) {
            self->read();
          } else {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
          }
        });
  }

  beast::tcp_stream stream_;
  Server& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};
}  // namespace

std::string load_or_create_secret(const fs::path& data_dir) {
  const fs::path file = data_dir / "jwt-secret";
  // An empty file is what a crash during the first start leaves behind; no token was ever
  // signed with it, so it is replaced rather than stopping every later start.
  std::error_code size_error;
  if (!fs::exists(file) || fs::file_size(file, size_error) == 0) {
    // Written whole under a temporary name, then linked into place: a crash leaves either no
    // secret or a complete one, and of two starts racing, the first link wins.
    const fs::path temp = data_dir / ("jwt-secret.tmp-" + std::to_string(::getpid()));
    const std::string secret = hex(random_bytes(32));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + temp.string());
    const bool written =
        ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (written && fs::exists(file) && fs::file_size(file, size_error) == 0) ::unlink(file.c_str());
    const bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (!written) throw std::runtime_error("cannot write " + temp.string());
    if (linked) return secret;
    if (link_errno != EEXIST) throw std::runtime_error("cannot create " + file.string());
  }
  std::ifstream in(file);
  std::string secret;
  std::getline(in, secret);
  if (secret.size() < 32) throw std::runtime_error(file.string() + " holds no usable secret");
  ::chmod(file.c_str(), 0600);
  return secret;
}

void prepare_data_dir(const fs::path& data_dir) {
  // A folder made here is private; one that already exists keeps the modes its owner chose.
  if (!fs::exists(data_dir)) {
    fs::create_directories(data_dir);
    fs::permissions(data_dir, fs::perms::owner_all, fs::perm_options::replace);
  }
}

Server::Server(asio::io_context& io, const ServerConfig& config)
    : acceptor_(io), host_(config.host) {
  prepare_data_dir(config.data_dir);
  const tcp::endpoint endpoint(asio::ip::make_address(config.host), config.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();

  AuthConfig auth_config;
  auth_config.public_url = url();
  auth_config.site_urls = config.site_urls;
  auth_config.providers = config.providers;
  db_ = std::make_unique<Database>((config.data_dir / "localcloud.db").string());
  auth_ = std::make_unique<Auth>(*db_, load_or_create_secret(config.data_dir), auth_config);
  hub_ = std::make_unique<RealtimeHub>(*auth_);
  rest_ = std::make_unique<Rest>(*db_, [this](const std::vector<Change>& c) { hub_->publish(c); });
  storage_ = std::make_unique<Storage>(*db_, config.data_dir / "storage");
  accept();
}

Server::~Server() = default;

std::string Server::url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void Server::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<HttpSession>(std::move(socket), *this)->run();
    accept();
  });
}

HttpResponse Server::handle(const HttpRequest& request) {
  HttpResponse r;
  try {
    const std::string& path = request.path;
    auto starts = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
    if (request.method == "OPTIONS") {
      r = preflight(request);
    } else if (starts("/auth/v1/")) {
      const std::string sub = path.substr(8);
      // The sign-in page is opened by a browser, which sends no key.
      const bool browser_page = sub == "/authorize";
      const std::string key = request.header("apikey");
      if (!browser_page && key.empty())
        r = key_problem(true);
      else if (!browser_page && !auth_->valid_api_key(key))
        r = key_problem(false);
      else
        r = auth_->handle(request, sub);
    } else if (starts("/rest/v1/") || starts("/storage/v1/object/")) {
      const std::string key = request.header("apikey");
      if (key.empty()) {
        r = key_problem(true);
      } else if (!auth_->valid_api_key(key)) {
        r = key_problem(false);
      } else {
        std::string bearer = bearer_token(request);
        if (bearer.empty()) bearer = key;
        Principal who;
        bool ok = true;
        try {
          who = auth_->principal(bearer);
        } catch (const ApiError& e) {
          ok = false;
          if (starts("/rest/v1/"))
            r = json_response(
                e.status,
                {{"code", e.code}, {"message", e.what()}, {"details", nullptr}, {"hint", nullptr}});
          else
            r = json_response(
                e.status == 401 ? 400 : e.status,
                {{"statusCode", "403"}, {"error", "Unauthorized"}, {"message", e.what()}});
        }
        if (ok) {
          if (starts("/rest/v1/")) {
            if (request.body.size() > kTableBodyLimit)
              r = payload_too_large();
            else
              r = rest_->handle(request, path.substr(9), who);
          } else {
            const std::string object_path = path.substr(19);
            const std::size_t limit = kMaxObjectBytes + 1024 * 1024;
            if (request.body.size() > limit)
              r = json_response(413, {{"statusCode", "413"},
                                      {"error", "Payload too large"},
                                      {"message", "The object exceeded the maximum allowed size"}});
            else
              r = storage_->handle(request, object_path, who);
          }
        }
      }
    } else {
      r = json_response(404, {{"message", "Not found"}});
    }
  } catch (const std::exception& e) {
    std::cerr << "tavrel-localcloud: " << request.method << " " << request.path
              << " failed: " << e.what() << std::endl;
    r = json_response(500, {{"code", "XX000"},
                            {"message", "internal error"},
                            {"details", nullptr},
                            {"hint", nullptr}});
  }
  add_cors(r);
  return r;
}

}  // namespace localcloud
