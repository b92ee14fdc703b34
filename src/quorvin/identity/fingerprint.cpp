// Machine fingerprints: comparison, the record file, and the macOS tool's output.
#include "quorvin/identity/fingerprint.hpp"

#include <chrono>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/json_util.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/identity/fingerprint_os.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"

namespace quorvin::identity {

namespace {

// Collects identifying values of the machine, stores them as a JSON object and finds which one
// changed. machine_fingerprint chooses the macOS tool or the native reader by platform, and
// failures there give an empty fingerprint instead of an exception. Values parsed from the tool
// and values loaded from the record both pass through normalised_component, so case and outer
// white space do not count as changes. The root path is shared static state behind root_seam,
// which the testing setter replaces.
std::filesystem::path& root_seam() {
  static std::filesystem::path root;
  return root;
}

constexpr std::chrono::seconds IOREG_TIMEOUT{10};

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 15]; }

Fingerprint darwin_components() {
  Fingerprint result;
  try {
    ProcessOptions options;
    options.timeout = IOREG_TIMEOUT;
    options.capture_output = true;
    // Keeps the tool's error text out of the output that is searched for the UUID.
    options.merge_stderr = false;
    const ProcessResult run =
        run_process({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, options);
    // A failed run, a timeout that throws or output without a UUID all leave the result empty,
    // which callers see as nothing readable.
    if (run.exit_code != 0) return result;
    if (auto uuid = platform_uuid_from_ioreg(run.output)) result["platform_uuid"] = *uuid;
  } catch (const std::exception&) {
  }
  return result;
}

}  // namespace

void set_fingerprint_root_for_testing(const std::filesystem::path& root) { root_seam() = root; }

const std::filesystem::path& fingerprint_root() {
  static const std::filesystem::path slash = "/";
  // An unset root is an empty path and means "/"; setting an empty path therefore restores the
  // default.
  return root_seam().empty() ? slash : root_seam();
}

std::optional<std::string> normalised_component(const std::string& raw) {
  std::string value = ascii_lower(std::string(trim(raw)));
  // A blank value counts as absent, so it is never stored or compared as a real one.
  if (value.empty()) return std::nullopt;
  return value;
}

Fingerprint machine_fingerprint() {
  if (platform_id() == "darwin") return darwin_components();
  try {
    return fingerprint_os::native_components();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<FingerprintChange> changed_component(const Fingerprint& recorded,
                                                   const Fingerprint& current) {
  for (const auto& [name, value] : recorded) {
    const auto now = current.find(name);
    // A component that can't be read now is not a change, and one that is new in current is not
    // looked at. Recorded a=1, b=2 against current b=3, c=4 reports b from 2 to 3.
    if (now != current.end() && now->second != value) {
      return FingerprintChange{name, value, now->second};
    }
  }
  return std::nullopt;
}

std::string describe(const Fingerprint& fingerprint) {
  if (fingerprint.empty()) return "(nothing readable)";
  std::string text;
  for (const auto& [name, value] : fingerprint) {
    // The separator goes before each entry but the first, giving "a=1, b=2".
    if (!text.empty()) text += ", ";
    text += name + "=" + value;
  }
  return text;
}

void save_fingerprint(const std::filesystem::path& file, const Fingerprint& fingerprint) {
  Json record = Json::object();
  // Values are written as given; normalising happens on loading.
  for (const auto& [name, value] : fingerprint) record[name] = value;
  write_file_atomic(file, to_wire_json(record) + "\n", 0600);
}

std::optional<Fingerprint> load_fingerprint(const std::filesystem::path& file) {
  std::string text;
  try {
    text = read_file(file);
  } catch (const FileNotFoundError&) {
    // No file means nothing recorded yet, which differs from an empty fingerprint read from an
    // existing record.
    return std::nullopt;
  }
  Json record;
  try {
    record = parse_json(text);
  } catch (const std::exception& error) {
    throw ValueError("the machine fingerprint record does not parse: " + std::string(error.what()));
  }
  if (!record.is_object()) throw ValueError("the machine fingerprint record is not an object");
  Fingerprint fingerprint;
  for (const auto& [name, value] : record.items()) {
    // Members that are not text are skipped, not refused, so the rest of the record still loads.
    if (!value.is_string()) continue;
    if (auto normal = normalised_component(value.get<std::string>())) fingerprint[name] = *normal;
  }
  return fingerprint;
}

std::optional<std::string> platform_uuid_from_ioreg(const std::string& output) {
  // A line like:   "IOPlatformUUID" = "564D1F7C-9A2B-4C3D-8E5F-0123456789AB"
  const std::string key = "\"IOPlatformUUID\"";
  const size_t at = output.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t equals = output.find('=', at + key.size());
  if (equals == std::string::npos) return std::nullopt;
  const size_t open = output.find('"', equals);
  const size_t line_end = output.find('\n', equals);
  // Both quotes must lie on the line of the equals sign, or a quoted word from a later line would
  // be taken as the value. The last line may lack a newline.
  if (open == std::string::npos || (line_end != std::string::npos && open > line_end)) {
    return std::nullopt;
  }
  const size_t close = output.find('"', open + 1);
  if (close == std::string::npos || (line_end != std::string::npos && close > line_end)) {
    return std::nullopt;
  }
  return normalised_component(output.substr(open + 1, close - open - 1));
}

namespace fingerprint_os {

std::optional<std::string> firmware_uuid_from_smbios(std::string_view table) {
  // The raw table as GetSystemFirmwareTable('RSMB') gives it: an 8-byte header, then the
  // structures, each a formatted area (type, length, handle, ...) and strings ending in two NULs.
  if (table.size() < 8) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(table[i]); };
  size_t at = 8;
  while (at + 4 <= table.size()) {
    const unsigned type = byte(at);
    const size_t length = byte(at + 1);
    // Four bytes is the structure header, so a smaller length is malformed, and a length past the
    // table would read out of bounds.
    if (length < 4 || at + length > table.size()) return std::nullopt;
    // The UUID fills offsets 8 to 23, so a length of 0x19 (25) covers it. A shorter type 1
    // structure is skipped like other types.
    if (type == 1 && length >= 0x19) {
      const size_t u = at + 8;
      bool all_zero = true;
      bool all_ones = true;
      for (size_t i = 0; i < 16; ++i) {
        all_zero = all_zero && byte(u + i) == 0x00;
        all_ones = all_ones && byte(u + i) == 0xFF;
      }
      if (all_zero || all_ones) return std::nullopt;  // "not set" / "not present"
      // The first three fields are little-endian (SMBIOS 2.6 and later), as Windows shows them.
      static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      std::string text;
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        // Stored bytes 33 22 11 00 55 44 77 66 come out as 00112233-4455-6677; the last eight keep
        // their order.
        const unsigned value = byte(u + static_cast<size_t>(order[i]));
        text += hex_digit(value >> 4);
        // hex_digit masks to the low four bits, so the high half needs no clearing.
        text += hex_digit(value);
      }
      return text;
    }
    if (type == 127) return std::nullopt;  // end of table
    // Skip the formatted area and the string set (ends with two NULs).
    size_t next = at + length;
    while (next + 1 < table.size() && !(table[next] == '\0' && table[next + 1] == '\0')) ++next;
    // Steps over both NULs. A structure without strings has them right after its formatted area;
    // if no pair is found, this lands past the end and stops the loop.
    at = next + 2;
  }
  return std::nullopt;
}

}  // namespace fingerprint_os

}  // namespace quorvin::identity
