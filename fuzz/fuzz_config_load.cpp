// config.json as found on disk, loaded through the data-folder seam in a private folder.
// Checks: a record or a ValueError naming the file (nothing else); a loaded record saves, and
// the saved file loads back to the same record.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorvin::fuzz::quiet_logging();
  quorvin::fuzz::private_data_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin;
  using namespace quorvin::fuzz;
  empty_folder(private_data_dir());
  {
    std::ofstream file(config_file(), std::ios::binary);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  QuorvinConfig loaded;
  try {
    loaded = QuorvinConfig::load();
  } catch (const ValueError& error) {
    const std::string message = error.what();
    check(message.rfind("cannot load " + config_file().string() + ": ", 0) == 0,
          "a load error that does not name the file");
    return 0;
  } catch (...) {
    violated("load threw something other than ValueError");
  }
  const Json before = loaded.to_json();
  try {
    loaded.save();
  } catch (...) {
    violated("a loaded record cannot be saved");
  }
  Json after;
  try {
    after = QuorvinConfig::load().to_json();
  } catch (...) {
    violated("a saved record cannot be loaded");
  }
  check(after == before, "a record does not survive a save and a load");
  return 0;
}
