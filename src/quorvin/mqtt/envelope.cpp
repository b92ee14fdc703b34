// The outbound message envelope, its time stamp and the event wrapper.
#include "quorvin/mqtt/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace quorvin {

namespace {

// The text with its ASCII letters upper-cased; every other byte unchanged.
std::string ascii_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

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

Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload,
                   std::chrono::system_clock::time_point when) {
  Json envelope = Json::object();
  envelope["v"] = 1;
  envelope["ts"] = utc_timestamp(when);
  envelope["device_id"] = device_id;
  envelope["type"] = msg_type;
  envelope["payload"] = payload;
  return envelope;
}

Json make_envelope(const std::string& device_id, const std::string& msg_type, const Json& payload) {
  return make_envelope(device_id, msg_type, payload, std::chrono::system_clock::now());
}

Json make_event_payload(const std::string& event_type, const Json& payload) {
  Json wrapped = Json::object();
  wrapped["event_type"] = ascii_upper(event_type);
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) wrapped[key] = value;
  }
  return wrapped;
}

}  // namespace quorvin
