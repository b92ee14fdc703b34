// Signed manifests: the signature file's base64, the expiry time, the pinned key, and what an
// updater with a key accepts and refuses from a real HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "quorvin/os/files.hpp"
#include "quorvin/update/signature.hpp"
#include "quorvin/update/updater.hpp"
#include "support/https_server.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Reply;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using testing::TestSigningKey;
using testing::TrustedHttpsServer;

// ---- Parsing --------------------------------------------------------------------------------

TEST(SignatureFile, DecodesOnlyOneCanonicalLineOf64Bytes) {
  TestSigningKey key;
  const std::string good = key.signature_file("body");  // ends in "\n"
  const std::string line = good.substr(0, good.size() - 1);
  EXPECT_NO_THROW(decode_signature(line));
  EXPECT_EQ(decode_signature(good), decode_signature(line));
  EXPECT_EQ(decode_signature(line + "\r\n"), decode_signature(line));

  std::string last_bits = line;  // the final data character carries 4 unused bits, all zero
  last_bits[85] = static_cast<char>(last_bits[85] + 1);  // A Q g w become B R h x
  std::string url_safe = line;
  url_safe[0] = '-';
  std::string inner_pad = line;
  inner_pad[10] = '=';
  for (const std::string& bad : {
           std::string(), line.substr(0, 87),            // one padding character
           line.substr(0, 86) + "A=",                    // padding replaced
           line.substr(0, 84) + "====",                  // 63 bytes
           line + "\n\n",                                // two lines
           " " + line,                                   // leading space
           line.substr(0, 40) + "\n" + line.substr(40),  // wrapped
           line + "\r",                                  // bare carriage return
           url_safe, inner_pad, std::string(88, 'A'),    // no padding at all
       }) {
    EXPECT_THROW(decode_signature(bad), ValueError) << bad;
  }
  EXPECT_THROW(decode_signature(last_bits), ValueError) << "non-zero unused bits";
}

TEST(UtcTime, AcceptsRfc3339UtcAndNothingElse) {
  using namespace std::chrono;
  const sys_seconds newyear = sys_days{2027y / January / 1};
  EXPECT_EQ(parse_utc_time("2027-01-01T00:00:00Z"), newyear);
  EXPECT_EQ(parse_utc_time("2027-01-01T00:00:00.999Z"), newyear);  // fraction dropped
  EXPECT_EQ(parse_utc_time("2028-02-29T23:59:59Z"),
            sys_days{2028y / February / 29} + 23h + 59min + 59s);
  for (const char* bad : {"", "2027-01-01", "2027-01-01T00:00:00", "2027-01-01t00:00:00Z",
                          "2027-01-01T00:00:00z", "2027-01-01T00:00:00+00:00",
                          "2027-01-01 00:00:00Z", "2027-01-01T00:00:00.Z", "2027-01-01T00:00:00Z ",
                          "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-00-10T00:00:00Z",
                          "2027-04-31T00:00:00Z", "2027-01-01T24:00:00Z", "2027-01-01T00:60:00Z",
                          "2026-12-31T23:59:60Z", "+027-01-01T00:00:00Z", "2027-1-01T00:00:00Z"}) {
    EXPECT_THROW(parse_utc_time(bad), ValueError) << bad;
  }
}

TEST(UpdateKey, OnlyOneEd25519PublicKeyIsPinned) {
  TestSigningKey key, other;
  EXPECT_NO_THROW(UpdateSigningKey::from_pem(key.public_pem()));
  const std::string ec_key =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEVm7DJ2BRDo1a6CQsJiCZ0DURqRV8\n"
      "jM0c86QyVrBoHoyDA9xE6Wl2zkMWi06y0fZsMUeVQXpKNxiwOhcQ6lC2/w==\n"
      "-----END PUBLIC KEY-----\n";
  for (const std::string& bad :
       {std::string(), std::string("not a key"), ec_key, key.public_pem() + other.public_pem()}) {
    EXPECT_THROW(UpdateSigningKey::from_pem(bad), ValueError) << bad;
  }
}

TEST(UpdateKey, TheDataFolderKeyIsLoadedAndABrokenOneRefusesEverything) {
  TempDir data;
  EXPECT_FALSE(load_manifest_trust(data.path()).has_value());  // this build compiles none in
  TestSigningKey key;
  spit(data / UPDATE_SIGNING_KEY_FILE, key.public_pem());
  const auto trust = load_manifest_trust(data.path());
  ASSERT_TRUE(trust.has_value());
  EXPECT_EQ(trust->serial_file, data / UPDATE_SERIAL_FILE);
  spit(data / UPDATE_SIGNING_KEY_FILE, "-----BEGIN PUBLIC KEY-----\ngarbage\n");
  EXPECT_THROW(load_manifest_trust(data.path()), ManifestVerificationError);
}

// ---- An updater with a pinned key, against the local HTTPS server ------------------------

constexpr const char* NOW = "2026-12-15T12:00:00Z";

class SignedManifestTest : public ::testing::Test {
 protected:
  TrustedHttpsServer server;
  TempDir data;
  TestSigningKey key;
  TestSigningKey other_key;

  std::string path() const { return "/quorvin/stable/manifest.json"; }

  static std::string body(const Json& extra, const std::string& latest = "0.3.0") {
    Json manifest = {
        {"latest", latest},
        {"artifacts",
         {{"linux",
           {{"url", "https://h/quorvin-linux-" + latest}, {"sha256", "ab"}, {"size_bytes", 3}}}}}};
    for (const auto& [name, value] : extra.items()) {
      if (value.is_null()) {
        manifest.erase(name);
      } else {
        manifest[name] = value;
      }
    }
    return to_indented_json(manifest) + "\n";
  }

  static Json fresh(std::uint64_t serial = 7) {
    return {{"expires", "2026-12-22T00:00:00Z"}, {"serial", serial}};
  }

  void publish(const std::string& manifest, const std::optional<std::string>& signature) {
    server.serve(path(), Reply::json(manifest));
    if (signature) {
      server.serve(path() + ".sig", Reply::text(*signature));
    } else {
      server.serve(path() + ".sig", Reply::status_only(404));
    }
  }

  Updater updater(bool with_key = true) {
    Updater updater("0.2.1", server.url("/quorvin"), "stable", true, data / "updates", {}, "linux",
                    [] { return std::string(NOW); });
    if (with_key) {
      spit(data / UPDATE_SIGNING_KEY_FILE, key.public_pem());
      updater.require_signed_manifests(
          std::make_shared<const ManifestTrust>(*load_manifest_trust(data.path())));
    }
    return updater;
  }

  std::string serial_on_record() const {
    return fs::exists(data / UPDATE_SERIAL_FILE) ? slurp(data / UPDATE_SERIAL_FILE) : "none";
  }
};

TEST_F(SignedManifestTest, EachTamperingIsRefusedBeforeAnyDecision) {
  const std::string good = body(fresh());
  std::string one_byte = good;
  one_byte[one_byte.find("0.3.0")] = '9';
  struct Row {
    std::string name;
    std::string manifest;
    std::optional<std::string> signature;  // nothing: the signature file answers 404
    std::string reason;                    // empty: accepted
  };
  // A manifest validly signed, wrong only in its content.
  const auto content = [&](std::string name, const Json& members, std::string reason) {
    const std::string manifest = body(members);
    return Row{std::move(name), manifest, key.signature_file(manifest), std::move(reason)};
  };
  const std::string expiry = "2026-12-22T00:00:00Z";
  const std::vector<Row> rows = {
      {"good signature", good, key.signature_file(good), ""},
      {"signature file missing", good, std::nullopt,
       "no signature from " + server.url(path()) + ".sig: HTTP status 404"},
      {"wrong key", good, other_key.signature_file(good),
       "signature does not verify against the pinned update key"},
      {"one byte of the manifest changed", one_byte, key.signature_file(good),
       "signature does not verify"},
      {"signature over another manifest", good, key.signature_file(body(fresh(8))),
       "signature does not verify"},
      {"signature file not base64", good, "not a signature\n", "malformed signature file"},
      {"body signed but not JSON", "{\"latest\": ", key.signature_file("{\"latest\": "),
       "signed body is not JSON"},
      content("expired", {{"expires", "2026-12-15T11:59:59Z"}, {"serial", 7}},
              "expired at 2026-12-15T11:59:59Z (now 2026-12-15T12:00:00Z)"),
      content("expiring this second", {{"expires", NOW}, {"serial", 7}}, "expired at"),
      content("no expires", {{"serial", 7}}, "'expires' is missing"),
      content("expires with an offset", {{"expires", "2026-12-22T00:00:00+00:00"}, {"serial", 7}},
              "'expires' is not an RFC 3339 UTC time: '2026-12-22T00:00:00+00:00'"),
      content("no serial", {{"expires", expiry}}, "'serial' is missing or not a positive integer"),
      content("serial zero", fresh(0), "not a positive integer"),
      content("negative serial", {{"expires", expiry}, {"serial", -7}}, "not a positive integer"),
      content("serial as text", {{"expires", expiry}, {"serial", "7"}}, "not a positive integer"),
      content("serial with a fraction", {{"expires", expiry}, {"serial", 7.0}},
              "not a positive integer"),
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(data / UPDATE_SERIAL_FILE);
    publish(row.manifest, row.signature);
    server.clear_requests();
    if (row.reason.empty()) {
      const UpdateDecision decision = updater().check();
      EXPECT_EQ(decision.action(), UpdateAction::UPDATE);
      EXPECT_EQ(serial_on_record(), "7\n");
      continue;
    }
    try {
      updater().check();
      ADD_FAILURE() << "accepted";
    } catch (const ManifestVerificationError& error) {
      EXPECT_THAT(error.what(), HasSubstr("Refusing manifest " + server.url(path()) + ": "));
      EXPECT_THAT(error.what(), HasSubstr(row.reason));
    }
    EXPECT_EQ(serial_on_record(), "none");
    EXPECT_EQ(server.requests().size(), 2u);  // the manifest and its signature, nothing else
  }
}

TEST_F(SignedManifestTest, AnOlderSerialIsAReplayTheSameOrAHigherOneIsFine) {
  const std::string old_body = body(fresh(7), "0.2.9");
  const std::string new_body = body(fresh(8));
  const std::string old_signature = key.signature_file(old_body);
  publish(new_body, key.signature_file(new_body));
  EXPECT_NO_THROW(updater().fetch_manifest());
  EXPECT_NO_THROW(updater().fetch_manifest());  // checks fetch the same manifest again
  EXPECT_EQ(serial_on_record(), "8\n");

  publish(old_body, old_signature);  // a captured earlier manifest, validly signed
  try {
    updater().fetch_manifest();
    ADD_FAILURE() << "replay accepted";
  } catch (const ManifestVerificationError& error) {
    EXPECT_THAT(error.what(), HasSubstr("serial 7 is lower than 8, the highest accepted"));
  }
  EXPECT_EQ(serial_on_record(), "8\n");

  const std::string big = body(fresh(18446744073709551615ull));
  publish(big, key.signature_file(big));
  EXPECT_NO_THROW(updater().fetch_manifest());
  EXPECT_EQ(serial_on_record(), "18446744073709551615\n");

  spit(data / UPDATE_SERIAL_FILE, "eight\n");  // never written so by the agent: refuse
  EXPECT_THROW(updater().fetch_manifest(), ManifestVerificationError);

  // A higher serial that cannot be recorded is not taken: a replay would pass later.
  spit(data / UPDATE_SERIAL_FILE, "8\n");
  const std::string next = body(fresh(9));
  publish(next, key.signature_file(next));
  set_file_fault_hook_for_testing([](std::string_view step, const fs::path&) {
    if (step == "rename") throw FileSystemError("no space left", ENOSPC);
  });
  try {
    updater().fetch_manifest();
    ADD_FAILURE() << "taken without its serial on record";
  } catch (const ManifestVerificationError& error) {
    EXPECT_THAT(error.what(), HasSubstr(": cannot record its serial: no space left"));
  }
  set_file_fault_hook_for_testing(nullptr);
  EXPECT_EQ(serial_on_record(), "8\n");
}

TEST_F(SignedManifestTest, WithoutAKeyManifestsAreTakenAsServed) {
  server.serve(path(), Reply::json(body(Json::object())));
  const UpdateDecision decision = updater(/*with_key=*/false).check();
  EXPECT_EQ(decision.action(), UpdateAction::UPDATE);
  EXPECT_TRUE(server.requests_for(path() + ".sig").empty());
  EXPECT_FALSE(fs::exists(data / UPDATE_SERIAL_FILE));
}

}  // namespace
}  // namespace quorvin
