/*
 * Stamps each message with the local time through the reentrant localtime_r, then writes one whole
 * line to standard error and flushes it.
 */
#include "devplatform/log.hpp"

#include <cstdio>
#include <ctime>

namespace orlimo::devplatform {

void log_line(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s [devplatform] %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

}  // namespace orlimo::devplatform
