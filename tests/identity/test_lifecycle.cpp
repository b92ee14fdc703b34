// The identity's life cycle in a data folder: the fingerprint record, a copy moved aside with a
// new device id, and the reset for golden images.
#include <gtest/gtest.h>

#include <filesystem>

#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/identity/attempt_record.hpp"
#include "quorvin/identity/lifecycle.hpp"
#include "quorvin/identity/pair_store.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::identity {
namespace {

namespace fs = std::filesystem;
using quorvin::test_support::slurp;
using quorvin::test_support::spit;
using quorvin::test_support::TempDataDir;

// Two components, so that a test can change or drop one while the other still matches.
const Fingerprint kEnrolledOn = {{"machine_id", "aaaa"}, {"product_uuid", "bbbb"}};

// An enrolled data folder: settings, device id, the pair, the CA, the update key, the record.
struct Enrolled {
  // Must stay the first member: members are initialised in order of declaration, and mqtt below is
  // built from its path.
  TempDataDir data;
  QuorvinConfig config;
  fs::path mqtt = data.path() / "mqtt";

  Enrolled() {
    config.device_id = "11111111-2222-4333-8444-555555555555";
    config.install_key = "the-install-key";
    config.api_url = "https://api.example";
    config.company_name = "Example Widgets Ltd";
    config.mqtt_endpoint = "broker.example";
    config.mqtt_cert_path = (mqtt / "client.crt").string();
    config.mqtt_key_path = (mqtt / "client.key").string();
    config.mqtt_ca_path = (mqtt / "ca.pem").string();
    // Written to disk because the tests load the settings again to see what a later start would
    // find.
    config.save();
    fs::create_directories(mqtt);
    spit(mqtt / "client.crt", "cert");
    spit(mqtt / "client.key", "key");
    spit(mqtt / "ca.pem", "ca");
    spit(data.path() / "update_signing_key.pem", "update key");
    save_fingerprint(fingerprint_file(), kEnrolledOn);
    save_attempt_record({"renewal", 1797710400, false, "refused (HTTP 503): busy", "0A"});
  }
};

TEST(Lifecycle, ACopyIsFoundOnlyWhenARecordedComponentChanged) {
  Enrolled enrolled;
  EXPECT_FALSE(detect_copy(kEnrolledOn));
  // The product UUID is missing, as for an agent that is not root; that alone is no copy.
  EXPECT_FALSE(detect_copy({{"machine_id", "aaaa"}}));
  // One differing component is enough, even though the product UUID still matches.
  const auto finding = detect_copy({{"machine_id", "cccc"}, {"product_uuid", "bbbb"}});
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->change.component, "machine_id");
  EXPECT_EQ(finding->recorded, kEnrolledOn);

  // A record is written once and never replaced by a later enrolment.
  EXPECT_FALSE(record_fingerprint_once({{"machine_id", "cccc"}}));
  EXPECT_EQ(load_fingerprint(fingerprint_file()), kEnrolledOn);
  // Without a record there is nothing to compare with, so even a foreign machine id is no copy,
  // and the next call may record it.
  fs::remove(fingerprint_file());
  EXPECT_FALSE(detect_copy({{"machine_id", "cccc"}}));
  EXPECT_TRUE(record_fingerprint_once({{"machine_id", "cccc"}}));
  EXPECT_FALSE(record_fingerprint_once({}));

  // A record that does not parse finds nothing, and says why.
  spit(fingerprint_file(), "{broken");
  std::string problem;
  // The result is the same as for an unchanged machine; only the problem text tells the caller
  // that the record was unusable.
  EXPECT_FALSE(detect_copy({{"machine_id", "zzzz"}}, &problem));
  EXPECT_NE(problem.find("does not parse"), std::string::npos);
}

TEST(Lifecycle, ACopiedIdentityIsMovedAsideUnderANewDeviceId) {
  Enrolled enrolled;
  // A staged key, as an interrupted switch of the pair leaves it. It belongs to the old identity
  // too and has to go aside with it.
  spit(staged_name(enrolled.mqtt / "client.key"), "staged key");
  // Kept as a copy before the move replaces the device id; the checks below need the old one.
  const std::string old_id = enrolled.config.device_id;
  const std::string new_id = move_identity_aside(enrolled.config);
  EXPECT_NE(new_id, old_id);
  // The length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(new_id.size(), 36u);

  // The folder is named after the old device id, which ties the files in it to the device they
  // belonged to.
  const fs::path aside = previous_identity_dir() / old_id;
  EXPECT_EQ(slurp(aside / "client.crt"), "cert");
  EXPECT_EQ(slurp(aside / "client.key"), "key");
  EXPECT_EQ(slurp(aside / "client.key.next"), "staged key");
  EXPECT_EQ(slurp(aside / "device_id"), old_id + "\n");
  EXPECT_EQ(load_fingerprint(aside / "machine_fingerprint.json"), kEnrolledOn);
  EXPECT_TRUE(fs::exists(aside / "renewal_attempt.json"));
  EXPECT_FALSE(fs::exists(attempt_record_file()));
  EXPECT_FALSE(fs::exists(enrolled.mqtt / "client.crt"));
  EXPECT_FALSE(fs::exists(enrolled.mqtt / "client.key"));
  // The old record must be gone from its place: a fingerprint is recorded only where none exists,
  // so a leftover would block recording this machine and make each start look like a copy again.
  EXPECT_FALSE(fs::exists(fingerprint_file()));

  // The new id is on record; every other setting stays.
  const QuorvinConfig loaded = QuorvinConfig::load();
  EXPECT_EQ(loaded.device_id, new_id);
  EXPECT_EQ(stored_device_id(), new_id);
  EXPECT_EQ(loaded.install_key, "the-install-key");
  EXPECT_EQ(loaded.company_name, "Example Widgets Ltd");
  // The CA is not part of the device's identity, so it stays where the settings point.
  EXPECT_EQ(slurp(enrolled.mqtt / "ca.pem"), "ca");
}

TEST(Lifecycle, ResetRemovesTheIdentityAndKeepsEverythingElse) {
  Enrolled enrolled;
  const auto removed = reset_identity(enrolled.config);
  // The comparison is exact, order included. The list holds only files that were there: this
  // folder has no staged pair, so none is named.
  EXPECT_EQ(removed, (std::vector<fs::path>{device_id_file(), enrolled.mqtt / "client.crt",
                                            enrolled.mqtt / "client.key", fingerprint_file(),
                                            attempt_record_file()}));
  for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;

  // Loaded afresh from disk, since the next start sees the files and not the object that was
  // reset.
  const QuorvinConfig loaded = QuorvinConfig::load();
  EXPECT_TRUE(loaded.device_id.empty());
  // The install key has to survive: with the pair gone, it is what a machine started from the
  // image enrols with.
  EXPECT_EQ(loaded.install_key, "the-install-key");
  EXPECT_EQ(loaded.api_url, "https://api.example");
  EXPECT_EQ(loaded.company_name, "Example Widgets Ltd");
  EXPECT_EQ(loaded.mqtt_endpoint, "broker.example");
  EXPECT_EQ(slurp(enrolled.mqtt / "ca.pem"), "ca");
  EXPECT_EQ(slurp(enrolled.data.path() / "update_signing_key.pem"), "update key");

  // Run again: nothing left to remove.
  QuorvinConfig again = QuorvinConfig::load();
  // An empty list, not an error, so a reset can be repeated on a folder that has no identity left.
  EXPECT_TRUE(reset_identity(again).empty());
}

}  // namespace
}  // namespace quorvin::identity
