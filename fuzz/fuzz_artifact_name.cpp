// The artefact file name taken from a download URL, on Linux and as Windows would take it.
// Checks: only UpdaterError; an accepted name is one plain path component, so the download
// file and the staged file it names sit directly in their stage folders.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/update/updater.hpp"

namespace quorvin::fuzz {
namespace {

const std::filesystem::path kStage = "/var/lib/quorvin-stage/updates";

// True when `file` lies directly inside `folder`, by the path rules of this system.
bool directly_inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const auto normal = file.lexically_normal();
  return normal.parent_path() == folder.lexically_normal() && normal.has_filename() &&
         normal.filename() != "." && normal.filename() != "..";
}

void check_url(const std::string& url, bool windows) {
  set_platform_for_testing(windows ? std::optional<std::string>("win32") : std::nullopt);
  std::string name;
  try {
    name = artifact_file_name(url);
  } catch (const UpdaterError&) {
    return;
  } catch (...) {
    violated("artifact_file_name threw an undocumented error");
  }
  check(!name.empty() && name != "." && name != "..", "an empty or relative name accepted");
  check(name.find('/') == std::string::npos, "a name with a folder separator accepted");
  check(name.find('\0') == std::string::npos, "a name with a NUL accepted");
  if (windows) {
    // Windows also separates folders with "\" and names drives and streams with ":".
    check(name.find_first_of("\\:") == std::string::npos, "a Windows path in a name accepted");
  }
  check(url.size() >= name.size() && url.compare(url.size() - name.size(), name.size(), name) == 0,
        "the name is not the end of the URL");
  check(directly_inside(kStage / "pending" / name, kStage / "pending"),
        "a staged file outside the pending folder");
  check(directly_inside(kStage / "downloads" / (name + ".download"), kStage / "downloads"),
        "a download outside the downloads folder");
}

}  // namespace
}  // namespace quorvin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin::fuzz;
  const std::string url(as_text(data, size));
  check_url(url, false);
  check_url(url, true);
  return 0;
}
