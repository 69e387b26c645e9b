#include "local_cloud.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tavrel {
namespace {

// An address column of /proc/net/tcp{,6}: the address as 32-bit words in hexadecimal, each in
// the machine's byte order, then ":" and the port in hexadecimal.
struct TableAddress {
  // Raw address bytes in the order the kernel holds them: 4 from tcp, 16 from tcp6.
  std::vector<unsigned char> bytes;
  std::uint16_t port = 0;
};

// The colon must follow one or four eight-digit words. On a little-endian machine, "0100007F:1F90"
// gives the bytes 127, 0, 0, 1 and the port 8080.
std::optional<TableAddress> parse_table_address(std::string_view text) {
  const auto colon = text.find(':');
  if (colon != 8 && colon != 32) return std::nullopt;
  TableAddress address;
  for (std::size_t i = 0; i < colon; i += 8) {
    std::uint32_t word = 0;
    const char* first = text.data() + i;
    // A word is accepted only when all eight characters are hex digits.
    if (std::from_chars(first, first + 8, word, 16).ptr != first + 8) return std::nullopt;
    std::array<unsigned char, 4> bytes;
    // Copying the word's native bytes undoes the kernel printing it as a native integer.
    std::memcpy(bytes.data(), &word, bytes.size());
    address.bytes.insert(address.bytes.end(), bytes.begin(), bytes.end());
  }
  const std::string_view port = text.substr(colon + 1);
  if (std::from_chars(port.data(), port.data() + port.size(), address.port, 16).ptr !=
      port.data() + port.size())
    return std::nullopt;
  return address;
}

// Whether a socket listening on this address takes connections to 127.0.0.1: the address
// itself, any address, and their IPv6 forms (a dual-stack socket on "::" included).
bool takes_loopback(const std::vector<unsigned char>& bytes) {
  // Under IPv6, "::" counts, and so do IPv4-mapped loopback or any addresses. "::1" on its own
  // gives false, and so does any length other than 4 or 16.
  constexpr std::array<unsigned char, 4> kLoopback{127, 0, 0, 1};
  constexpr std::array<unsigned char, 4> kAny{0, 0, 0, 0};
  const auto is_v4 = [&](auto first) {
    return std::equal(kLoopback.begin(), kLoopback.end(), first) ||
           std::equal(kAny.begin(), kAny.end(), first);
  };
  if (bytes.size() == 4) return is_v4(bytes.begin());
  if (bytes.size() != 16) return false;
  if (std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; })) return true;
  const bool mapped =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
      bytes[10] == 0xff && bytes[11] == 0xff;
  return mapped && is_v4(bytes.begin() + 12);
}

// The state column is compared as text, so only rows whose state reads exactly "0A" count as
// listening.
constexpr std::string_view kListenState = "0A";

}  // namespace

// Parsing does not throw, so malformed text becomes a discarded value that fails the object test.
// {"port": 8080} gives 8080, while "8080", 0 or 70000 give nothing.
std::optional<std::uint16_t> local_cloud_port(std::string_view mark) {
  const auto json = nlohmann::json::parse(mark, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto port = json.find("port");
  if (port == json.end() || !port->is_number_integer()) return std::nullopt;
  const auto value = port->get<long long>();
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Listener listener_from_tables(std::uint16_t port, uid_t self, std::optional<std::string_view> tcp,
                              std::optional<std::string_view> tcp6) {
  // Unknown is returned only when both tables are unreadable; one readable table is enough to
  // answer.
  if (!tcp && !tcp6) return Listener::Unknown;
  bool ours = false;
  bool others = false;
  for (const auto& table : {tcp, tcp6}) {
    if (!table) continue;
    std::istringstream lines{std::string(*table)};
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      // A row that does not yield all eight fields up to the uid is skipped, and the scan goes on.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
        continue;
      if (state != kListenState) continue;
      const auto address = parse_table_address(local);
      if (!address || address->port != port || !takes_loopback(address->bytes)) continue;
      (uid == self ? ours : others) = true;
    }
  }
  // Another user's listener wins over this user's, so both at once gives OtherUser.
  if (others) return Listener::OtherUser;
  return ours ? Listener::ThisUser : Listener::Nobody;
}

LocalCloudService::LocalCloudService(std::uint16_t port, std::unique_ptr<LocalCloudProcess> process,
                                     ReportFn report)
    : port_(port), process_(std::move(process)), report_(std::move(report)) {}

std::optional<int> LocalCloudService::start(shell::AppHandle&) {
  look();
  return std::nullopt;
}

// Under LocalCloudProcess's contract this also cancels pending steps, so no callback holding this
// runs after the program ends.
void LocalCloudService::exiting(shell::AppHandle&) { process_->stop(); }

void LocalCloudService::look() {
  // The callback captures this and runs seen on the main thread once the owner is known.
  process_->find_listener(port_, [this](Listener listener) { seen(listener); });
}

void LocalCloudService::look_later() {
  process_->after(kLocalCloudLookInterval, [this] { look(); });
}

void LocalCloudService::seen(Listener listener) {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  switch (listener) {
    case Listener::Nobody: {
      // When the program ends, the ended callback reports the stop with its log path and schedules
      // the next look.
      const shell::Status started = process_->start({"--port", std::to_string(port_)}, [this] {
        tell("로컬 클라우드가 멈췄습니다. 기록: " + process_->log_path());
        look_later();
      });
      if (started.ok()) return;  // looked at again once it ends
      // A failed start falls through to look_later and is retried each interval; tell keeps the
      // repeated failure message quiet.
      tell("로컬 클라우드를 시작하지 못했습니다: " + started.error);
      break;
    }
    case Listener::ThisUser:
      // A local cloud of this user's own (one `make run` started, say) answers there.
      told_.clear();
      break;
    case Listener::OtherUser:
      tell(address +
           " 주소를 다른 사용자의 프로그램이 쓰고 있어 로컬 클라우드를 시작할 수 없습니다.");
      break;
    case Listener::Unknown:
      tell(address +
           " 주소에서 듣는 프로그램이 누구의 것인지 알 수 없어 로컬 클라우드를 시작하지 "
           "않았습니다.");
      break;
  }
  look_later();
}

void LocalCloudService::tell(const std::string& body) {
  // A body equal to the last one is dropped. With no report_, the body is still recorded but
  // nothing is shown.
  if (body == told_) return;
  told_ = body;
  if (report_) report_(std::string(kLocalCloudReportTitle), body);
}

}  // namespace tavrel
