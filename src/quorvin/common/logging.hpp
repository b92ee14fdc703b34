#pragma once
// Named loggers sharing one standard-error handler.
//
// Before setup_logging runs, only warnings and above are written, as the bare message text.
// After it, each record is "%Y-%m-%d %H:%M:%S [logger] LEVEL: message" in local time.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvin {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of that name ("quorvin.agent", "quorvin.mqtt", ...), created on first use.
Logger get_logger(const std::string& name);

// Applies a level name (DEBUG, INFO, WARNING/WARN, ERROR, CRITICAL/FATAL, NOTSET; any letter
// case; anything else as INFO) and switches every logger to the full line layout.
void setup_logging(std::string_view level = "INFO");

// Writes every record to the file at `path` instead of standard error, in the same layout (for a
// process without a console, such as a Windows service). Creates the folder; when the file
// reaches `max_bytes` it becomes path's stem + ".1" + extension (older ones shift up to
// `max_files`) and a new one starts. Throws std::filesystem::filesystem_error or spdlog_ex when
// the folder or file cannot be made. Main thread, before the loggers are busy.
void log_to_file(const std::filesystem::path& path, std::size_t max_bytes = 10 * 1024 * 1024,
                 std::size_t max_files = 3);

// The threshold a level name stands for.
spdlog::level::level_enum level_from_name(std::string_view name);

// Test seam: an extra sink every logger also writes to (nullptr removes it), and a way back to
// the state before setup_logging.
void set_log_sink_for_testing(spdlog::sink_ptr sink);
void reset_logging_for_testing();

}  // namespace quorvin
