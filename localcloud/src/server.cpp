#include "server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>

#include "api_error.h"
#include "query.h"

namespace localcloud {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kTableBodyLimit = 32u * 1024 * 1024;
// Forms and token requests of the account service are small.
constexpr std::size_t kAuthBodyLimit = 64u * 1024;
// Room for the multipart framing around the largest object.
constexpr std::size_t kObjectBodyLimit = kMaxObjectBytes + 1024 * 1024;
// The request line and headers; the target alone may take half of it.
constexpr std::size_t kHeadLimit = 64u * 1024;
constexpr std::size_t kTargetLimit = 32u * 1024;
// A connection must send its next request head within this, and a body within the other.
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kBodyTimeout = std::chrono::seconds(60);
// After an answer that leaves a body unread, what still arrives is read and dropped for at most
// this long in all, and at most the length the head announced (or kDrainUnknown when it
// announced none), so that the client sees the answer instead of a reset connection.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kDrainUnknown = 1024u * 1024;
// Connections of other local users: at most half as many as the connection cap are being
// answered at once (past it they are closed at once), and at most this much of what each sent
// is read.
constexpr std::size_t kStrangerDrain = 64u * 1024;
// All request bodies being read at once: room for the largest table body and two objects.
constexpr std::size_t kBodyBudget = 96u * 1024 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// The gate takes (and checks) waiting connections this many at a time, each turn after what else
// is due on its thread.
constexpr std::size_t kAcceptsPerTurn = 64;
// Refused connections are answered this many at a time, at most once per kRefusalPace (2,000 a
// second): however many other users' connections come, refusing them costs a bounded share of
// a core, and senders waiting for their answers send no faster.
constexpr std::size_t kRefusalsPerTurn = 8;
constexpr auto kRefusalPace = std::chrono::milliseconds(4);
// A socket client that stops reading is dropped once this much waits for it, so that it
// cannot grow the server's memory without bound.
constexpr std::size_t kMaxQueuedBytes = 32u * 1024 * 1024;

// Once per answer: a browser refuses an answer that names the allowed origin twice.
void add_cors(HttpResponse& r) {
  for (const auto& header : r.headers)
    if (header.first == "Access-Control-Allow-Origin") return;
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

// A change-feed socket that reads first what arrived along with its upgrade request: a client
// may send its first frames without waiting for the answer.
class FeedStream : public beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer> {
 public:
  FeedStream(tcp::socket socket, const beast::flat_buffer& early)
      : buffered_read_stream(std::move(socket)) {
    buffer().commit(asio::buffer_copy(buffer().prepare(early.size()), early.data()));
  }
};

// Closed at the end of a close handshake as the socket under it is.
template <class Handler>
void async_teardown(beast::role_type role, FeedStream& stream, Handler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

class WsSession : public std::enable_shared_from_this<WsSession>, public Connections::Member {
 public:
  WsSession(tcp::socket socket, const beast::flat_buffer& early, Server& server,
            std::unique_ptr<ConnectionSlot> slot)
      : ws_(std::move(socket), early), server_(server), slot_(std::move(slot)) {}
  ~WsSession() { slot_->set_member(nullptr); }

  void run(http::request<http::string_body> request, bool array_form) {
    slot_->set_member(this);
    slot_->set_idle(true);
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Clients send a heartbeat well within this; a silent peer is pinged, then dropped.
    timeouts.idle_timeout = std::chrono::seconds(120);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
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

  // A socket with no channel of a signed-in user gives way to a new connection at the cap.
  void give_way() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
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
      self->slot_->set_idle(!self->server_.hub().acts_for_user(self->id_));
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

  websocket::stream<FeedStream> ws_;
  Server& server_;
  std::unique_ptr<ConnectionSlot> slot_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool dropped_ = false;
  std::uint64_t id_ = 0;
};

// The head's request line, split into path and query, and its headers (names in lower case).
HttpRequest request_of(const http::request<http::string_body>& req) {
  HttpRequest request;
  request.method = std::string(req.method_string());
  const std::string_view target(req.target().data(), req.target().size());
  const auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  request.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    request.headers[name] = std::string(field.value());
  }
  return request;
}

HttpResponse head_too_large(bool target) {
  HttpResponse r = target ? json_response(414, {{"message", "Request-URI Too Long"}})
                          : json_response(431, {{"message", "Request Header Fields Too Large"}});
  add_cors(r);
  return r;
}

HttpResponse bad_request(const std::string& why) {
  HttpResponse r = json_response(400, {{"message", "Bad Request: " + why}});
  add_cors(r);
  return r;
}

// Why a parsed head is not a request this server reads, or empty when it is one.
std::string head_problem(const http::request<http::string_body>& req) {
  if (req.version() != 10 && req.version() != 11) return "HTTP version not supported";
  std::size_t lengths = 0;
  for (const auto& field : req)
    if (field.name() == http::field::content_length) {
      ++lengths;
      const auto value = field.value();
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "malformed Content-Length";
    }
  if (lengths > 1) return "more than one Content-Length";
  return {};
}

// A request head the parser refused for its form (not a connection that ended or timed out).
bool malformed(const beast::error_code& ec) {
  if (ec.category() != beast::http::make_error_code(http::error::bad_target).category())
    return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Connections::Member {
 public:
  HttpSession(tcp::socket socket, Server& server, std::unique_ptr<ConnectionSlot> slot)
      : stream_(std::move(socket)), server_(server), slot_(std::move(slot)) {}
  ~HttpSession() {
    if (slot_) slot_->set_member(nullptr);
    release_body();
  }
  void run() {
    slot_->set_member(this);
    read_head();
  }

  // Closing between requests is what HTTP lets a server do with an idle connection.
  void give_way() override {
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void read_head() {
    head_only_ = false;
    slot_->set_idle(true);
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // Bodies are limited per route once the head is known. (An empty optional here would
    // refuse every body.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(kHeadTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    slot_->set_idle(false);
    if (ec == http::error::header_limit) {
      // A request line that never ended within the limit is a target too long.
      const auto data = static_cast<const char*>(buffer_.data().data());
      const std::string_view received(data, buffer_.size());
      const auto line_end = received.find("\r\n");
      const bool target = line_end == std::string_view::npos || line_end > kTargetLimit;
      refuse(head_too_large(target), 11, kDrainUnknown);
      return;
    }
    if (malformed(ec)) {
      refuse(bad_request(ec.message()), 11, kDrainUnknown);
      return;
    }
    if (ec) return;
    const auto& req = parser_->get();
    const unsigned version = req.version();
    if (const std::string problem = head_problem(req); !problem.empty()) {
      refuse(bad_request(problem), version == 10 ? 10 : 11, kDrainUnknown);
      return;
    }
    if (websocket::is_upgrade(req)) {
      upgrade(parser_->release());
      return;
    }
    if (req.target().size() > kTargetLimit) {
      refuse(head_too_large(true), version, announced_body());
      return;
    }
    request_ = request_of(req);
    head_only_ = request_.method == "HEAD";
    Admission admission = server_.admit(request_);
    if (admission.answer) {
      // A connection that has sent nothing but refused requests is not kept for more.
      const bool refused = admission.answer->status >= 400 && !served_;
      served_ = served_ || !refused;
      const bool body_follows = parser_->chunked() || parser_->content_length().value_or(0) > 0;
      if (body_follows)
        refuse(std::move(*admission.answer), version, announced_body());
      else
        write(std::move(*admission.answer), req.keep_alive() && !refused, version);
      return;
    }
    served_ = true;
    who_ = std::move(admission.who);
    if (parser_->content_length().value_or(0) > admission.body_limit) {
      refuse(payload_too_large(request_), version, announced_body());
      return;
    }
    // The body's room is taken from what all connections may hold at once: its announced length,
    // or the route's limit when it comes in chunks.
    const std::size_t room = parser_->chunked()
                                 ? admission.body_limit
                                 : static_cast<std::size_t>(parser_->content_length().value_or(0));
    if (room > 0) {
      if (!server_.bodies()->take(room)) {
        refuse(bodies_full(), version, announced_body());
        return;
      }
      reserved_ = room;
    }
    parser_->body_limit(admission.body_limit);
    stream_.expires_after(kBodyTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      release_body();
      refuse(payload_too_large(request_), parser_->get().version(), kDrainUnknown);
      return;
    }
    if (ec) return;
    auto req = parser_->release();
    request_.body = std::move(req.body());
    HttpResponse r = server_.handle(request_, who_);
    request_ = {};
    release_body();
    write(std::move(r), req.keep_alive(), req.version());
  }

  void release_body() {
    if (reserved_ == 0) return;
    server_.bodies()->give_back(reserved_);
    reserved_ = 0;
  }

  // What is left of the body the head announced, past what has arrived with the head.
  std::size_t announced_body() const {
    if (!parser_ || parser_->chunked()) return kDrainUnknown;
    const std::uint64_t length = parser_->content_length().value_or(0);
    return length > buffer_.size() ? static_cast<std::size_t>(length - buffer_.size()) : 0;
  }

  static HttpResponse payload_too_large(const HttpRequest& request) {
    HttpResponse r =
        request.path.rfind("/storage/", 0) == 0
            ? json_response(413, {{"statusCode", "413"},
                                  {"error", "Payload too large"},
                                  {"message", "The object exceeded the maximum allowed size"}})
            : json_response(413, {{"code", "PGRST413"},
                                  {"message", "Payload too large"},
                                  {"details", nullptr},
                                  {"hint", nullptr}});
    add_cors(r);
    return r;
  }

  static HttpResponse bodies_full() {
    HttpResponse r = json_response(
        503, {{"message", "The server is reading as many request bodies as it holds; try again"}});
    r.headers.emplace_back("Retry-After", "1");
    add_cors(r);
    return r;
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
    if (!slot_->make_feed()) {
      HttpResponse full = json_response(
          503, {{"message", "Too many change-feed sockets are open; try again later"}});
      full.headers.emplace_back("Retry-After", "5");
      add_cors(full);
      write(std::move(full), false, req.version());
      return;
    }
    stream_.expires_never();
    slot_->set_member(nullptr);
    std::make_shared<WsSession>(stream_.release_socket(), buffer_, server_, std::move(slot_))
        ->run(std::move(req), vsn == "2.0.0");
  }

  // Answers and ends the connection; of the body the head announced, at most `left` bytes are
  // read and dropped, for at most kLingerTimeout in all, so that the client sees the answer
  // rather than a reset connection.
  void refuse(HttpResponse r, unsigned version, std::size_t left) {
    lingering_ = true;
    drain_left_ = left;
    write(std::move(r), false, version);
  }

  void write(HttpResponse r, bool keep_alive, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), version);
    res->set(http::field::server, "tavrel-localcloud");
    if (!r.content_type.empty()) res->set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res->insert(k, v);
    res->keep_alive(keep_alive);
    // Tells clients when an idle connection will be closed, so they do not send on it late.
    if (keep_alive)
      res->set(http::field::keep_alive,
               "timeout=" + std::to_string(std::chrono::seconds(kHeadTimeout).count()));
    if (head_only_) {
      // The length of what a GET would send, without sending it.
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    if (lingering_) stream_.expires_after(kLingerTimeout);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
          if (ec) return;
          if (keep_alive) {
            self->read_head();
            return;
          }
          beast::error_code ignored;
          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
          if (self->lingering_) self->drain();
        });
  }

  // Reads what still arrives, up to drain_left_ bytes, until the deadline set with the answer.
  void drain() {
    // What already arrived counts.
    const std::size_t buffered = std::min(buffer_.size(), drain_left_);
    buffer_.consume(buffer_.size());
    drain_left_ -= buffered;
    if (drain_left_ == 0) return;
    stream_.async_read_some(
        asio::buffer(drain_buffer_.data(), std::min(drain_buffer_.size(), drain_left_)),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          if (ec) return;
          self->drain_left_ -= std::min(n, self->drain_left_);
          self->drain();
        });
  }

  beast::tcp_stream stream_;
  Server& server_;
  std::unique_ptr<ConnectionSlot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  Principal who_;
  bool lingering_ = false;
  bool head_only_ = false;    // a HEAD request: headers and length, no body
  bool served_ = false;       // some request on this connection was let through
  std::size_t reserved_ = 0;  // room taken from the body budget
  std::size_t drain_left_ = 0;
  std::array<char, 16384> drain_buffer_{};
};

// Answers a connection past the limits and closes it, holding nothing else.
void refuse_connection(tcp::socket socket) {
  static const std::string kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nServer: tavrel-localcloud\r\n"
      "Content-Type: application/json\r\nRetry-After: 1\r\nConnection: close\r\n"
      "Content-Length: 45\r\n\r\n{\"message\":\"Too many connections; try again\"}";
  auto owned = std::make_shared<tcp::socket>(std::move(socket));
  asio::async_write(*owned, asio::buffer(kAnswer), [owned](beast::error_code, std::size_t) {
    beast::error_code ignored;
    owned->shutdown(tcp::socket::shutdown_both, ignored);
    owned->close(ignored);
  });
}

std::string stranger_answer(uid_t server_uid) {
  const std::string body =
      "{\"message\":\"This local cloud serves only the user that runs it (uid " +
      std::to_string(server_uid) + "); connections of other users are refused\"}";
  return "HTTP/1.1 403 Forbidden\r\nServer: tavrel-localcloud\r\n"
         "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Past the number that may wait or be answered at once: what already arrived is dropped (so
// that closing does not reset the connection under the answer), the answer written if it fits at
// once, and the connection closed, all without waiting.
void refuse_stranger_now(tcp::socket socket, uid_t server_uid) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 16384> dropped{};
  for (int i = 0; i < 4 && !ec; ++i) socket.read_some(asio::buffer(dropped), ec);
  const std::string answer = stranger_answer(server_uid);
  socket.write_some(asio::buffer(answer), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Answers a connection of another local user 403 before reading anything it sent. Then, so that
// it sees the answer rather than a reset, what it sends is read and dropped (at most
// kStrangerDrain bytes), and the connection closed when it closes or kLingerTimeout after the
// answer: past kStrangerDrain nothing more is read, so a sender waits rather than costing work.
class Stranger : public std::enable_shared_from_this<Stranger> {
 public:
  Stranger(tcp::socket socket, std::shared_ptr<std::size_t> count, uid_t server_uid)
      : stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        count_(std::move(count)),
        uid_(server_uid) {
    ++*count_;
  }
  ~Stranger() { --*count_; }

  void run() {
    answer_ = stranger_answer(uid_);
    deadline_ = std::chrono::steady_clock::now() + kLingerTimeout;
    stream_.expires_at(deadline_);
    asio::async_write(stream_, asio::buffer(answer_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->drain();
                      });
  }

 private:
  void drain() {
    if (left_ == 0) {
      // Waits out the deadline without reading; the stream's own deadline ends it.
      timer_.expires_at(deadline_);
      timer_.async_wait([self = shared_from_this()](beast::error_code) {});
      return;
    }
    stream_.async_read_some(asio::buffer(buffer_.data(), std::min(buffer_.size(), left_)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) {
                                self->timer_.cancel();
                                return;
                              }
                              self->left_ -= std::min(n, self->left_);
                              self->drain();
                            });
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<std::size_t> count_;
  uid_t uid_;
  std::string answer_;
  std::size_t left_ = kStrangerDrain;
  std::array<char, 4096> buffer_{};
};
}  // namespace

bool Connections::close_longest_idle(bool feeds_only) {
  const auto victim = std::find_if(line_.begin(), line_.end(), [&](const Entry& e) {
    return e.counted && e.idle && e.member != nullptr && (e.feed || !feeds_only);
  });
  if (victim == line_.end()) return false;
  victim->counted = false;
  --count_;
  if (victim->feed) --feeds_;
  victim->member->give_way();
  return true;
}

std::optional<Connections::Place> Connections::take() {
  if (count_ >= limit_ && !close_longest_idle(false)) return std::nullopt;
  ++count_;
  line_.push_back(Entry{});
  return std::prev(line_.end());
}

bool Connections::make_feed(Place place) {
  if (feeds_ >= feed_limit_ && !close_longest_idle(true)) return false;
  place->feed = true;
  ++feeds_;
  return true;
}

void Connections::give_back(Place place) {
  if (place->counted) {
    --count_;
    if (place->feed) --feeds_;
  }
  line_.erase(place);
}

void Connections::set_idle(Place place, bool idle) {
  place->idle = idle;
  if (idle) line_.splice(line_.end(), line_, place);
}

namespace {
constexpr std::size_t kReservedHandles = 64;

// The process's limit of open files.
std::size_t handle_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max() / 2;
  return limit.rlim_cur;
}

// Connections are capped below the process's handle limit, leaving room for the database,
// stored objects and the sockets being refused.
std::size_t connection_limit(std::size_t handles) {
  constexpr std::size_t kMaxConnections = 512;
  if (handles <= kReservedHandles + 16) return 8;
  return std::min(kMaxConnections, (handles - kReservedHandles) / 2);
}

// Refused connections wait for their answer in the handles left beside the connections, those
// being answered (half as many) and the reserve.
std::size_t waiting_refusal_limit(std::size_t handles, std::size_t connections) {
  constexpr std::size_t kMaxWaiting = 4096;
  const std::size_t used = kReservedHandles + connections + connections / 2;
  return handles > used ? std::min(kMaxWaiting, handles - used) : 0;
}
}  // namespace

Server::Server(asio::io_context& io, const ServerConfig& config)
    : io_(io),
      connections_(std::make_shared<Connections>(connection_limit(handle_limit()))),
      bodies_(std::make_shared<BodyBudget>(kBodyBudget)),
      refused_at_once_(connections_->limit() / 2),
      waiting_refusals_(waiting_refusal_limit(handle_limit(), connections_->limit())),
      host_(config.host),
      data_(config.data_dir) {
  const tcp::endpoint endpoint(asio::ip::make_address(config.host), config.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  acceptor_.non_blocking(true);
  port_ = acceptor_.local_endpoint().port();

  AuthConfig auth_config;
  auth_config.public_url = url();
  auth_config.site_urls = config.site_urls;
  auth_config.providers = config.providers;
  db_ = std::make_unique<Database>(data_.held_path("localcloud.db"));
  auth_ = std::make_unique<Auth>(*db_, load_or_create_secret(data_), auth_config);
  hub_ = std::make_unique<RealtimeHub>(*auth_);
  auth_->on_sessions_ended([this](const std::string& user_id) { hub_->sessions_ended(user_id); });
  rest_ = std::make_unique<Rest>(
      *db_, [this](const std::vector<Change>& c) { hub_->publish(c); },
      [this](const std::string& user_id, const std::string& table) {
        return hub_->listening(user_id, table);
      });
  storage_ = std::make_unique<Storage>(*db_, data_.fd());
  wait_for_connections();
  gate_thread_ = std::thread([this] { gate_io_.run(); });
}

Server::~Server() {
  gate_io_.stop();
  gate_thread_.join();
}

std::string Server::url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void Server::wait_for_connections() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec != asio::error::operation_aborted) take_connections();
  });
}

void Server::take_connections() {
  bool more = false, failed = false;
  for (std::size_t taken = 0; !more && !failed; ++taken) {
    tcp::socket socket(gate_io_);
    beast::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    // Out of file handles, say: waiting refusals give some back.
    failed = static_cast<bool>(ec);
    if (!failed) check(std::move(socket));
    more = taken + 1 == kAcceptsPerTurn;
  }
  if (more) {
    // Another turn after what else is due on this thread.
    asio::post(gate_io_, [this] { take_connections(); });
  } else if (failed) {
    accept_retry_.expires_after(kAcceptRetry);
    accept_retry_.async_wait([this](beast::error_code ec) {
      if (!ec) take_connections();
    });
  } else {
    wait_for_connections();
  }
}

void Server::refuse_waiting() {
  for (std::size_t i = 0; i < kRefusalsPerTurn && !to_refuse_.empty(); ++i) {
    if (*refusing_ < refused_at_once_)
      std::make_shared<Stranger>(std::move(to_refuse_.front()), refusing_, ::geteuid())->run();
    else
      refuse_stranger_now(std::move(to_refuse_.front()), ::geteuid());
    to_refuse_.pop_front();
  }
  if (to_refuse_.empty()) {
    refusal_turn_due_ = false;
    return;
  }
  refusal_pace_.expires_after(kRefusalPace);
  refusal_pace_.async_wait([this](beast::error_code ec) {
    if (!ec) refuse_waiting();
  });
}

void Server::check(tcp::socket socket) {
  beast::error_code peer_ec, local_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  const auto local = socket.local_endpoint(local_ec);
  if (peer_ec || local_ec) return;  // gone before it could be looked at
  if (!own_user(local, peer)) {
    if (to_refuse_.size() >= waiting_refusals_) {
      refuse_stranger_now(std::move(socket), ::geteuid());
      return;
    }
    to_refuse_.push_back(std::move(socket));
    if (!refusal_turn_due_) {
      refusal_turn_due_ = true;
      asio::post(gate_io_, [this] { refuse_waiting(); });
    }
    return;
  }
  // Handed to the serving thread as a bare handle, closed if that thread has stopped.
  beast::error_code ec;
  auto handle = std::make_shared<UniqueFd>(socket.release(ec));
  if (ec) return;
  asio::post(io_, [this, handle, protocol = local.protocol()] {
    tcp::socket served(io_);
    beast::error_code assign_ec;
    served.assign(protocol, handle->get(), assign_ec);
    if (assign_ec) return;
    handle->release();
    serve(std::move(served));
  });
}

void Server::serve(tcp::socket socket) {
  if (const auto place = connections_->take())
    std::make_shared<HttpSession>(std::move(socket), *this,
                                  std::make_unique<ConnectionSlot>(connections_, *place))
        ->run();
  else
    refuse_connection(std::move(socket));
}

bool Server::own_user(const tcp::endpoint& local, const tcp::endpoint& peer) {
  // A socket of this machine says who holds it. A peer that cannot be found (gone already, or on
  // another machine) has no owner to check, and is refused.
  const auto uid = peer_owners_.owner(local, peer);
  return uid && *uid == ::geteuid();
}

namespace {
// The sign-in page is opened by a browser at the top level, never read by a script of another
// origin, so it carries no cross-origin headers.
bool is_sign_in_page(const std::string& path) { return path == "/auth/v1/authorize"; }
}  // namespace

Admission Server::admit(const HttpRequest& head) {
  Admission a;
  try {
    const std::string& path = head.path;
    auto starts = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
    const bool tables = starts("/rest/v1/");
    const bool objects = starts("/storage/v1/object/");
    const std::string key = head.header("apikey");
    if (head.method == "OPTIONS") {
      a.answer = preflight(head);
    } else if (!starts("/auth/v1/") && !tables && !objects) {
      a.answer = json_response(404, {{"message", "Not found"}});
    } else if (starts("/auth/v1/")) {
      // The sign-in page is opened by a browser, which sends no key.
      if (!is_sign_in_page(path) && key.empty())
        a.answer = key_problem(true);
      else if (!is_sign_in_page(path) && !auth_->valid_api_key(key))
        a.answer = key_problem(false);
      a.body_limit = kAuthBodyLimit;
    } else if (key.empty()) {
      a.answer = key_problem(true);
    } else if (!auth_->valid_api_key(key)) {
      a.answer = key_problem(false);
    } else {
      std::string bearer = bearer_token(head);
      if (bearer.empty()) bearer = key;
      try {
        a.who = auth_->principal(bearer);
        a.body_limit = tables ? kTableBodyLimit : kObjectBodyLimit;
        // The anonymous key alone writes nothing, so its answer never depends on a body.
        if (!a.who.signed_in) a.answer = handle(head, a.who);
      } catch (const ApiError& e) {
        if (tables)
          a.answer = json_response(
              e.status,
              {{"code", e.code}, {"message", e.message}, {"details", nullptr}, {"hint", nullptr}});
        else
          a.answer = json_response(
              e.status == 401 ? 400 : e.status,
              {{"statusCode", "403"}, {"error", "Unauthorized"}, {"message", e.message}});
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "tavrel-localcloud: " << head.method << " " << head.path << " failed: " << e.what()
              << std::endl;
    a.answer = json_response(500, {{"code", "XX000"},
                                   {"message", "internal error"},
                                   {"details", nullptr},
                                   {"hint", nullptr}});
  }
  if (a.answer && !is_sign_in_page(head.path)) add_cors(*a.answer);
  return a;
}

HttpResponse Server::handle(const HttpRequest& request, const Principal& who) {
  HttpResponse r;
  try {
    const std::string& path = request.path;
    if (path.rfind("/auth/v1/", 0) == 0)
      r = auth_->handle(request, path.substr(8));
    else if (path.rfind("/rest/v1/", 0) == 0)
      r = rest_->handle(request, path.substr(9), who);
    else
      r = storage_->handle(request, path.substr(19), who);
  } catch (const std::exception& e) {
    std::cerr << "tavrel-localcloud: " << request.method << " " << request.path
              << " failed: " << e.what() << std::endl;
    r = json_response(500, {{"code", "XX000"},
                            {"message", "internal error"},
                            {"details", nullptr},
                            {"hint", nullptr}});
  }
  if (!is_sign_in_page(request.path)) add_cors(r);
  return r;
}

}  // namespace localcloud
