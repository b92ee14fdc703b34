/*
 * Gives the fuzz targets silent loggers, a throwaway data folder and a guard on the network. The
 * first call of private_data_dir() creates the folder and points the agent's data folder at it, so
 * a target must make that call before it runs code that uses the data folder. Set-up that cannot
 * be completed aborts the run.
 */
#include "fuzz_support.hpp"

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <fstream>
#include <system_error>

#include "quorvin/common/logging.hpp"
#include "quorvin/config/paths.hpp"

namespace quorvin::fuzz {

void quiet_logging() {
  setup_logging("CRITICAL");
  spdlog::set_level(spdlog::level::off);
  // Loggers are created on first use with the level of the moment; make the usual ones now.
  for (const char* name :
       {"quorvin", "quorvin.agent", "quorvin.mqtt", "quorvin.config", "quorvin.updater",
        "quorvin.llm", "quorvin.discovery", "quorvin.service"}) {
    get_logger(name)->set_level(spdlog::level::off);
  }
}

namespace {

struct DataDir {
  std::filesystem::path path;
  DataDir() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string and holds
    // the real path afterwards. An empty TMPDIR counts as unset.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvin-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) violated("cannot create a temporary folder");
    path = pattern;
    set_data_dir_for_testing(path);
    if (data_dir() != path) violated("the data folder seam did not take");
  }
  ~DataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::filesystem::path& private_data_dir() {
  static DataDir dir;
  return dir.path;
}

void require_isolated_network() {
  std::ifstream devices("/proc/net/dev");
  std::string line;
  int interfaces = 0;
  while (std::getline(devices, line)) {
    // The heading lines of /proc/net/dev hold no colon and are skipped; a line such as "    lo: 0
    // 0" gives the name "lo".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    ++interfaces;
    if (name != "lo") {
      std::fprintf(stderr,
                   "This target must run in a network namespace of its own (unshare -n); "
                   "found interface %s\n",
                   name.c_str());
      std::abort();
    }
  }
  // Even a fresh namespace lists lo, so a count of zero means the file could not be read.
  if (interfaces == 0) violated("cannot read /proc/net/dev");
}

bool parse_input(std::string_view bytes, Json& out) {
  try {
    out = parse_json(std::string(bytes));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void empty_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace quorvin::fuzz
