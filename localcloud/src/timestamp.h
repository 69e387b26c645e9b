#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace localcloud {

// Microseconds since the epoch, UTC.
using Micros = std::int64_t;

Micros now_micros();
// ISO-8601 with a date, a time, optional fraction (up to 6 digits kept) and an optional offset
// ("Z", "+HH:MM", "+HHMM", "+HH"); no offset means UTC.
std::optional<Micros> parse_timestamp(std::string_view text);
// Fixed width, so that text order is time order: 2026-01-02T03:04:05.123456+00:00
std::string format_timestamp(Micros t);
void append_timestamp(std::string& out, Micros t);

// Hands out revisions that only ever move forward, even within one microsecond of the clock
// or when the clock steps back.
class RevisionClock {
 public:
  explicit RevisionClock(Micros last = 0) : last_(last) {}
  Micros next();
  void observe(Micros seen) {
    if (seen > last_) last_ = seen;
  }

 private:
  Micros last_;
};

}  // namespace localcloud
