/*
 * Converts between microseconds since the Unix epoch and ISO-8601 text. parse_timestamp checks
 * each field by hand, turns the date into a day count with days_from_civil and subtracts any
 * offset. append_timestamp splits a value into days, seconds of the day and microseconds, turns
 * the days back into a date with civil_from_days and writes a fixed-width +00:00 form.
 * RevisionClock wraps now_micros so that each value it hands out is greater than the one before.
 */
#include "timestamp.h"

#include <chrono>
#include <cstdio>

namespace localcloud {

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the end of that year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March gives 0, and day 1 of month 1 (index 10) gives (153*10+2)/5
  // = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March; 10 and 11 are January and February, which then move to the next
  // year on the line below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

Micros now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<Micros> parse_timestamp(std::string_view s) {
  int year, month, day, hour, minute, second;
  // digits checks the length itself, so once the size test after it passes, every fixed index up
  // to 18 is in range.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  std::size_t pos = 19;
  Micros fraction = 0;
  // Digits past the sixth are read but dropped, and short fractions are padded: ".5" gives 500000.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 6) fraction = fraction * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 6; ++i) fraction *= 10;
  }
  Micros offset = 0;
  if (pos < s.size()) {
    if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
      pos = s.size();
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '+' ? 1 : -1;
      int oh = 0, om = 0;
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      std::size_t rest = pos + 3;
      // With nothing after +HH the minutes stay 0; otherwise an optional colon and exactly two
      // digits must end the text.
      if (rest < s.size()) {
        if (s[rest] == ':') ++rest;
        if (!digits(s, rest, 2, om) || rest + 2 != s.size()) return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      // Local time minus the offset is UTC: +05:30 gives 19800 seconds, subtracted on the return
      // line.
      offset = sign * (static_cast<Micros>(oh) * 3600 + om * 60) * 1'000'000;
      pos = s.size();
    } else {
      return std::nullopt;
    }
  }
  const Micros days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const Micros secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return secs * 1'000'000 + fraction - offset;
}

void append_timestamp(std::string& out, Micros t) {
  Micros secs = t / 1'000'000;
  Micros frac = t % 1'000'000;
  // Division truncates toward zero, so a negative remainder borrows one unit: t = -1 becomes
  // second -1 with 999999 microseconds, then day -1 at 86399 seconds.
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  Micros days = secs / 86400;
  Micros rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Years outside four digits go through snprintf, which widens the field or adds a sign, so the
  // fixed width holds only from year 0 to 9999.
  if (y < 0 || y > 9999) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lld+00:00",
                  static_cast<long long>(y), m, d, static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60),
                  static_cast<long long>(frac));
    out += buf;
    return;
  }
  // Written digit by digit: every row of a pull carries one.
  char buf[33] = "0000-00-00T00:00:00.000000+00:00";
  auto put = [&](int at, std::int64_t value, int digits) {
    for (int k = digits - 1; k >= 0; --k, value /= 10)
      buf[at + k] = static_cast<char>('0' + value % 10);
  };
  put(0, y, 4);
  put(5, m, 2);
  put(8, d, 2);
  put(11, rem / 3600, 2);
  put(14, rem / 60 % 60, 2);
  put(17, rem % 60, 2);
  put(20, frac, 6);
  out.append(buf, 32);
}

std::string format_timestamp(Micros t) {
  std::string out;
  append_timestamp(out, t);
  return out;
}

Micros RevisionClock::next() {
  const Micros now = now_micros();
  // An equal or earlier clock reading gives last_ + 1: with last_ at 100, a reading of 100 or 90
  // yields 101.
  last_ = now > last_ ? now : last_ + 1;
  return last_;
}

}  // namespace localcloud
