/*
 * Exercises the load, save and identifier handling of QuorvinConfig against real files in a
 * temporary data folder. Tests seed the config file or the device id file with spit, call load,
 * ensure_device_id or save, then compare the returned record and the bytes left on disk. One
 * reference text, the full default file, pins member order, indentation and number format. Two
 * files share the device id: ensure_device_id prefers the one in the loaded record, then the id
 * file, then makes a new one, and save copies a non-empty id out to the id file.
 */
#include <gtest/gtest.h>

#include <regex>

#include "quorvin/common/errors.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/os/files.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::file_mode;
using test_support::native_line_ends;
using test_support::slurp;
using test_support::spit;

// Compared as whole text, so a new, moved or renamed field must be changed here in the same place.
// The text ends at the closing brace, with no newline after it.
const char* const kDefaultFile = R"({
  "device_id": "",
  "api_url": "https://api.orlimo.io",
  "mqtt_broker": "mqtt://mqtt.orlimo.io:8883",
  "mqtt_use_tls": true,
  "install_key": "",
  "company_name": "",
  "contact_name": "",
  "contact_email": "",
  "contact_phone": "",
  "company_address": "",
  "heartbeat_interval": 60,
  "telemetry_interval": 300,
  "discovery_interval": 3600,
  "log_level": "INFO",
  "update_channel": "stable",
  "auto_update_enabled": true,
  "update_check_interval_minutes": 360,
  "update_manifest_base_url": "https://get.orlimo.io/downloads/quorvin",
  "pending_update": null,
  "mqtt_endpoint": "",
  "mqtt_port": 8883,
  "mqtt_cert_path": "",
  "mqtt_key_path": "",
  "mqtt_ca_path": "",
  "llm_enabled": false,
  "llm_model": "claude-haiku-4-5",
  "llm_endpoint": "",
  "llm_system_prompt": "",
  "llm_temperature": 0.2,
  "llm_max_tokens": 512,
  "threshold_cpu_percent": 90,
  "threshold_memory_percent": 95,
  "threshold_disk_percent": 95,
  "offline_buffer_telemetry": false,
  "offline_buffer_max_kib": 4096,
  "mqtt_persistent_session": false,
  "proxy_url": ""
})";

class ConfigTest : public ::testing::Test {
 protected:
  // A new fixture object, and so a new data folder, is made for each test. One test relies on the
  // path not existing yet, another puts a plain file there.
  test_support::TempDataDir data;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesNothing) {
  const QuorvinConfig config = QuorvinConfig::load();
  EXPECT_EQ(config.to_file_text(), native_line_ends(kDefaultFile));
  EXPECT_FALSE(std::filesystem::exists(data.path()));
}

TEST_F(ConfigTest, SaveWritesTheExactLayoutWithOwnerOnlyMode) {
  QuorvinConfig config;
  config.save();
  EXPECT_EQ(slurp(config_file()), native_line_ends(kDefaultFile));
  if (test_support::has_posix_modes()) {
    EXPECT_EQ(file_mode(config_file()), 0600u);
  }
  // The default record has an empty device id, and saving it must not create an id file that a
  // later start would read.
  EXPECT_FALSE(std::filesystem::exists(device_id_file()));
}

TEST_F(ConfigTest, PendingUpdateIsNestedFourSpacesDeep) {
  QuorvinConfig config;
  config.pending_update = Json::object(
      {{"version", "0.3.0"}, {"artifact_path", "/x/y"}, {"staged_at", "2026-01-02T03:04:05Z"}});
  config.llm_temperature = 1.0;
  const std::string text = config.to_file_text();
  EXPECT_NE(text.find(native_line_ends("  \"pending_update\": {\n    \"version\": \"0.3.0\",\n"
                                       "    \"artifact_path\": \"/x/y\",\n"
                                       "    \"staged_at\": \"2026-01-02T03:04:05Z\"\n  },\n")),
            std::string::npos)
      << text;
  // A whole number in a fractional field keeps its ".0", so the written member stays recognisable
  // as fractional.
  EXPECT_NE(text.find("\"llm_temperature\": 1.0,"), std::string::npos);
  config.pending_update = Json::object();
  EXPECT_NE(config.to_file_text().find("\"pending_update\": {},"), std::string::npos);
}

TEST_F(ConfigTest, PartialFileKeepsDefaultsAndUnknownMembersAreDropped) {
  spit(config_file(), R"({"heartbeat_interval": 30, "surplus": [1, 2], "llm_temperature": 1})");
  QuorvinConfig config = QuorvinConfig::load();
  EXPECT_EQ(config.heartbeat_interval, 30);
  EXPECT_EQ(config.telemetry_interval, 300);
  // The file holds the integer 1; load accepts it for a fractional field and widens it.
  EXPECT_EQ(config.llm_temperature, 1.0);
  config.save();
  const std::string text = slurp(config_file());
  EXPECT_EQ(text.find("surplus"), std::string::npos);
  EXPECT_NE(text.find("\"heartbeat_interval\": 30,"), std::string::npos);
  // The saved file is complete again: 37 members, the number in kDefaultFile, though the file read
  // had one known member besides the temperature and one surplus.
  EXPECT_EQ(parse_json(text).size(), 37u);
}

TEST_F(ConfigTest, NonAsciiRoundTripsThroughEscapes) {
  QuorvinConfig config;
  // U+00E9 and U+1F600 in UTF-8. The second lies above U+FFFF, so JSON needs a surrogate pair:
  // 0x1F600 - 0x10000 = 0xF600, which splits into d83d and de00.
  config.company_name = "Caf\xc3\xa9 \xf0\x9f\x98\x80";
  config.save();
  const std::string text = slurp(config_file());
  EXPECT_NE(text.find(R"("company_name": "Caf\u00e9 \ud83d\ude00")"), std::string::npos);
  EXPECT_EQ(QuorvinConfig::load().company_name, config.company_name);
}

TEST_F(ConfigTest, LoadRejectsBadFilesWithAClearError) {
  // Each pair is a file text and a fragment the message must contain; an empty fragment matches
  // any message. Load is stricter than a patch: "60" for an integer and 1 for a boolean are
  // refused here, while _coerce converts both. The last number is 2^64 - 1, beyond a signed 64-bit
  // integer.
  const std::pair<const char*, const char*> cases[] = {
      {"{not json", ""},
      {"[1, 2]", "object"},
      {R"({"heartbeat_interval": "60"})", "heartbeat_interval"},
      {R"({"company_name": null})", "company_name"},
      {R"({"auto_update_enabled": 1})", "auto_update_enabled"},
      {R"({"pending_update": "0.3.0"})", "pending_update"},
      {R"({"mqtt_port": 18446744073709551615})", "mqtt_port"},
  };
  for (const auto& [text, fragment] : cases) {
    spit(config_file(), text);
    try {
      QuorvinConfig::load();
      ADD_FAILURE() << text;
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
    }
    // A refused file is left as it was, not replaced by defaults.
    EXPECT_EQ(slurp(config_file()), text);
  }
}

TEST_F(ConfigTest, DeviceIdComesFromTheFileTrimmedWithoutSaving) {
  spit(device_id_file(), "dev-42\n");
  QuorvinConfig config;
  EXPECT_EQ(config.ensure_device_id(), "dev-42");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(ConfigTest, NewDeviceIdIsAUuid4WrittenToBothFiles) {
  QuorvinConfig config;
  const std::string id = config.ensure_device_id();
  // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, the variant
  // bits 10.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(slurp(device_id_file()), id);
  EXPECT_EQ(QuorvinConfig::load().device_id, id);
  EXPECT_NE(QuorvinConfig().ensure_device_id(), "");  // reads the file back
}

TEST_F(ConfigTest, EmptyDeviceIdFileCountsAsAbsent) {
  spit(device_id_file(), " \n");
  QuorvinConfig config;
  const std::string id = config.ensure_device_id();
  // 32 hexadecimal digits and four hyphens: a new id was made, not the blank text returned.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(slurp(device_id_file()), id);
}

TEST_F(ConfigTest, ConfigIdentifierWinsOverTheFileAtTheNextSave) {
  spit(config_file(), R"({"device_id": "from-config"})");
  spit(device_id_file(), "from-file");
  QuorvinConfig config = QuorvinConfig::load();
  EXPECT_EQ(config.ensure_device_id(), "from-config");
  // Until this save the two files may disagree; saving brings the id file into line with the
  // record.
  config.save();
  EXPECT_EQ(slurp(device_id_file()), "from-config");
}

TEST_F(ConfigTest, SaveWithoutDeviceIdLeavesTheFileUntouched) {
  spit(device_id_file(), "keep-me\n");
  QuorvinConfig().save();
  EXPECT_EQ(slurp(device_id_file()), "keep-me\n");
}

TEST_F(ConfigTest, InterruptedSaveLeavesThePreviousFileIntact) {
  QuorvinConfig config;
  config.install_key = "old-key";
  config.save();
  const std::string before = slurp(config_file());
  config.install_key = "new-key";
  // Throwing at the "rename" step stands for a failure after the new text was prepared but before
  // it takes the place of the old file.
  set_file_fault_hook_for_testing([](std::string_view step, const std::filesystem::path&) {
    if (step == "rename") throw FileSystemError("power cut", 5);
  });
  EXPECT_THROW(config.save(), FileSystemError);
  // The hook outlives the record, so it is cleared before the test ends; otherwise later saves
  // would hit it too.
  set_file_fault_hook_for_testing(nullptr);
  EXPECT_EQ(slurp(config_file()), before);
}

TEST_F(ConfigTest, UncreatableFolderFailsWithTheFileSystemError) {
  spit(data.path(), "a file where the folder belongs");
  EXPECT_THROW(QuorvinConfig().save(), FileSystemError);
}

TEST_F(ConfigTest, FieldTableFollowsDeclarationOrder) {
  // The positions count from 0 in the order of kDefaultFile, so inserting a field shifts the ones
  // checked after it.
  const auto& fields = config_fields();
  EXPECT_STREQ(fields.front().name, "device_id");
  EXPECT_STREQ(fields[18].name, "pending_update");
  EXPECT_STREQ(fields[32].name, "threshold_disk_percent");
  EXPECT_STREQ(fields[34].name, "offline_buffer_max_kib");
  EXPECT_STREQ(fields[35].name, "mqtt_persistent_session");
  EXPECT_STREQ(fields.back().name, "proxy_url");
  EXPECT_EQ(find_config_field("llm_temperature")->kind(), FieldKind::Fractional);
  EXPECT_EQ(find_config_field("nope"), nullptr);
}

}  // namespace
}  // namespace quorvin
