// Named loggers and their shared standard-error line layout.
#include "quorvin/common/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "quorvin/common/text.hpp"

namespace quorvin {

namespace {

// Level names as the log lines show them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_text(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // The formatter is cloned for each sink behind the distributing sink, and its custom flags are
  // cloned with it.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  static std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      // Critical lands here, as does any level without a case of its own.
      default:
        return "CRITICAL";
    }
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(bool configured) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  if (configured) {
    // The flag has to be registered before set_pattern, which compiles the pattern and looks up
    // '*' at that moment.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S [%n] %*: %v");
  } else {
    formatter->set_pattern("%v");
  }
  return formatter;
}

// All loggers share the one distributing sink, so changing its children or formatter redirects
// them all without touching the loggers. The mutex guards the map, the level and the configured
// flag.
struct LoggingState {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = make_sinks();
  std::unordered_map<std::string, Logger> loggers;
  spdlog::level::level_enum level = spdlog::level::warn;
  bool configured = false;

  static std::shared_ptr<spdlog::sinks::dist_sink_mt> make_sinks() {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Until setup_logging runs, records are the bare message text.
    dist->set_formatter(make_formatter(false));
    return dist;
  }
};

LoggingState& state() {
  // Built on first use, so a logger requested during static initialization still finds a complete
  // state.
  static LoggingState value;
  return value;
}

// Call with the state's mutex held.
void apply(LoggingState& s) {
  // The distributing sink passes the formatter on to the children it holds now, so this must
  // follow any set_sinks or add_sink; a newly added child would otherwise keep its own default
  // layout.
  s.sinks->set_formatter(make_formatter(s.configured));
  for (auto& [name, logger] : s.loggers) {
    logger->set_level(s.level);
    // Trace is the lowest level, so each record written is flushed at once.
    logger->flush_on(spdlog::level::trace);
  }
}

}  // namespace

Logger get_logger(const std::string& name) {
  auto& s = state();
  // Lookup and creation share one lock, so two threads asking for the same new name get the same
  // logger. The logger takes the current level here; later changes reach it through apply.
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, s.sinks);
  logger->set_level(s.level);
  logger->flush_on(spdlog::level::trace);
  s.loggers.emplace(name, logger);
  return logger;
}

spdlog::level::level_enum level_from_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  if (upper == "DEBUG") return spdlog::level::debug;
  if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
  if (upper == "ERROR") return spdlog::level::err;
  if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
  // NOTSET becomes the lowest threshold and lets everything through, unlike an unknown name, which
  // falls back to info.
  if (upper == "NOTSET") return spdlog::level::trace;
  return spdlog::level::info;
}

void setup_logging(std::string_view level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.level = level_from_name(level);
  s.configured = true;
  apply(s);
}

void log_to_file(const std::filesystem::path& path, std::size_t max_bytes, std::size_t max_files) {
  std::filesystem::create_directories(path.parent_path());
  // The file is opened before the lock is taken and the sinks are changed, so a failure here
  // leaves logging as it was.
  auto file =
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), max_bytes, max_files);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.sinks->set_sinks({std::move(file)});
  apply(s);
}

void set_log_sink_for_testing(spdlog::sink_ptr sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The list is rebuilt from standard error alone, which drops an earlier test sink and also a
  // file set by log_to_file.
  s.sinks->set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
  if (sink) s.sinks->add_sink(std::move(sink));
  apply(s);
}

// Restores the level and the bare layout but leaves the sinks in place;
// set_log_sink_for_testing(nullptr) handles those.
void reset_logging_for_testing() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.level = spdlog::level::warn;
  s.configured = false;
  apply(s);
}

}  // namespace quorvin
