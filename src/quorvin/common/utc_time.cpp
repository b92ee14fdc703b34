// Times as the agent writes and reads them: RFC 3339 in UTC.
#include "quorvin/common/utc_time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/quoted.hpp"

namespace quorvin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of `count` digits at `pos`, or -1 when one of them is not a digit.
int digits_at(std::string_view text, size_t pos, size_t count) {
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string utc_text(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss time{micros - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                                 unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                                 time.minutes().count(), time.seconds().count());
  if (time.subseconds().count() != 0) text += fmt::format(".{:06}", time.subseconds().count());
  return text + "+00:00";
}

std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text) {
  using namespace std::chrono;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const int y = digits_at(text, 0, 4), mo = digits_at(text, 5, 2), d = digits_at(text, 8, 2);
  const int h = digits_at(text, 11, 2), mi = digits_at(text, 14, 2), s = digits_at(text, 17, 2);
  // Years the clock's nanoseconds hold on every system, with room for the offset.
  if (mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0 || y < 1900 || y > 2199 || h > 23 || mi > 59 ||
      s > 59) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  size_t pos = 19;
  microseconds fraction{0};
  if (text[pos] == '.') {
    size_t digits = 0;
    std::int64_t value = 0;
    for (++pos; pos < text.size() && is_digit(text[pos]); ++pos, ++digits) {
      value = value * 10 + (text[pos] - '0');
    }
    if (digits == 0 || digits > 6) return std::nullopt;
    for (; digits < 6; ++digits) value *= 10;
    fraction = microseconds{value};
  }
  minutes offset{0};
  const std::string_view zone = text.substr(pos);
  if (zone != "Z") {
    const int oh = digits_at(zone, 1, 2), om = digits_at(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || oh < 0 ||
        om < 0 || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = minutes{oh * 60 + om} * (zone[0] == '-' ? -1 : 1);
  }
  return system_clock::time_point{sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} +
                                  seconds{s} + fraction - offset};
}

std::chrono::sys_seconds parse_utc_time(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return ValueError("not an RFC 3339 UTC time: " + quoted_form(text)); };
  // 2026-12-22T00:00:00Z
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    throw bad();
  }
  const int y = digits_at(text, 0, 4), mo = digits_at(text, 5, 2), d = digits_at(text, 8, 2);
  const int h = digits_at(text, 11, 2), mi = digits_at(text, 14, 2), s = digits_at(text, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) throw bad();
  size_t pos = 19;
  if (text[pos] == '.') {
    const size_t start = ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) throw bad();
  }
  if (pos + 1 != text.size() || text[pos] != 'Z') throw bad();
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) throw bad();
  return sys_days{date} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace quorvin
