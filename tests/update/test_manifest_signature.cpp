// Signed manifests: the signature file's base64, the expiry time, the pinned key, and what an
// updater with a key accepts and refuses from a real HTTPS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "quorvin/common/utc_time.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/update/signature.hpp"
#include "quorvin/update/updater.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::Reply;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;
using test_support::TestSigningKey;
using test_support::TrustedHttpsServer;
using ::testing::HasSubstr;

// ---- Parsing --------------------------------------------------------------------------------

TEST(SignatureFile, DecodesOnlyOneCanonicalLineOf64Bytes) {
  // 64 bytes make 88 base64 characters: 84 for the first 63 bytes, then two data characters and
  // "==" for the last byte. The indexes and lengths below rest on that layout, with data at 0 to
  // 85 and padding at 86 and 87.
  TestSigningKey key;
  const std::string good = key.signature_file("body");  // ends in "\n"
  const std::string line = good.substr(0, good.size() - 1);
  EXPECT_NO_THROW(decode_signature(line));
  // A single "\n" or "\r\n" at the end is ignored, so the three spellings must give the same
  // bytes.
  EXPECT_EQ(decode_signature(good), decode_signature(line));
  EXPECT_EQ(decode_signature(line + "\r\n"), decode_signature(line));

  // The last data character holds 6 bits, of which only 2 belong to byte 64, so A, Q, g and w (0,
  // 16, 32 and 48) are its only canonical values. Adding 1 sets an unused bit and leaves the byte
  // as it was, so a lenient decoder would take two texts for one signature.
  std::string last_bits = line;  // the final data character carries 4 unused bits, all zero
  last_bits[85] = static_cast<char>(last_bits[85] + 1);  // A Q g w become B R h x
  std::string url_safe = line;
  url_safe[0] = '-';
  std::string inner_pad = line;
  inner_pad[10] = '=';
  // Three entries are still 88 characters long and fail by what they decode to: "A=" in place of
  // "==" gives 65 bytes, "====" in place of the last group leaves 63, and 88 times 'A' is 66. A
  // check of the text length alone would let them through.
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
  // Besides wrong shapes, the list holds well-formed texts that name no real time. 2027 is no leap
  // year, so its February 29 is refused while that of 2028 is taken above. Second 60 is refused
  // even at the end of December, where a leap second could stand. "+027" has the right width, but
  // a sign where a digit belongs.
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
  // The first key of the last entry passes alone just above, so that entry is refused for its
  // second block: a file with two keys must not silently pin one of them.
  for (const std::string& bad :
       {std::string(), std::string("not a key"), ec_key, key.public_pem() + other.public_pem()}) {
    EXPECT_THROW(UpdateSigningKey::from_pem(bad), ValueError) << bad;
  }
}

TEST(UpdateKey, TheDataFolderKeyIsLoadedAndABrokenOneRefusesEverything) {
  TempDir data;
  // No key gives an empty result, the state in which manifests are taken unsigned. This
  // expectation holds only for a build without a key of its own.
  EXPECT_FALSE(load_manifest_trust(data.path()).has_value());  // this build compiles none in
  TestSigningKey key;
  spit(data / UPDATE_SIGNING_KEY_FILE, key.public_pem());
  const auto trust = load_manifest_trust(data.path());
  ASSERT_TRUE(trust.has_value());
  EXPECT_EQ(trust->serial_file, data / UPDATE_SERIAL_FILE);
  LogCapture log;
  // A key file that is there but unreadable must throw. An empty result would mean "no key" and
  // switch signatures off.
  spit(data / UPDATE_SIGNING_KEY_FILE, "-----BEGIN PUBLIC KEY-----\ngarbage\n");
  EXPECT_THROW(load_manifest_trust(data.path()), ManifestVerificationError);
  EXPECT_TRUE(log.contains("ERROR: Unusable update signing key "));
}

// Once a signed manifest was taken, a key that goes away must not turn signatures off again.
TEST(UpdateKey, AMissingKeyRefusesEverythingOnceASerialIsOnRecord) {
  // Either file alone is enough evidence of an earlier signed manifest, so each is tried in a
  // fresh data folder.
  for (const char* record : {UPDATE_SERIAL_FILE, UPDATE_CHANNEL_SERIALS_FILE}) {
    SCOPED_TRACE(record);
    TempDir data;
    EXPECT_FALSE(manifest_serial_on_record(data.path()));
    // The single serial is a bare number, the other record a JSON object from channel to serial.
    spit(data / record, std::string(record) == UPDATE_SERIAL_FILE ? "3\n" : "{\"beta\": 3}\n");
    EXPECT_TRUE(manifest_serial_on_record(data.path()));
    LogCapture log;
    // No key file was written here, so the record alone turns the empty result of the previous
    // test into an error.
    try {
      load_manifest_trust(data.path());
      ADD_FAILURE() << "unsigned manifests taken again";
    } catch (const ManifestVerificationError& error) {
      EXPECT_EQ(std::string(error.what()),
                "The update signing key " + (data / UPDATE_SIGNING_KEY_FILE).string() +
                    " is missing although signed manifests were accepted before");
    }
    EXPECT_TRUE(log.has(
        "quorvin.updater ERROR: The update signing key " +
        (data / UPDATE_SIGNING_KEY_FILE).string() +
        " is missing although signed manifests were accepted before: every update manifest is "
        "refused"));
  }
}

// ---- An updater with a pinned key, against the local HTTPS server ------------------------

constexpr const char* NOW = "2026-12-15T12:00:00Z";

// publish() sets what the server answers, updater() builds a client for it, and serial_on_record()
// reads what that client left on disk. The data folder carries the agent's memory from one updater
// to the next, so tests change that memory by editing its files.
class SignedManifestTest : public ::testing::Test {
 protected:
  TrustedHttpsServer server;
  TempDir data;
  TestSigningKey key;
  // Signs correctly but is never written to the data folder, so its signatures come from a key
  // that is not pinned.
  TestSigningKey other_key;

  static std::string path(const std::string& channel = "stable") {
    return "/quorvin/" + channel + "/manifest.json";
  }

  // Starts from a complete manifest and lays extra over it: a value adds or replaces a member, and
  // null removes it. So {"channel", nullptr} gives a manifest without a channel, not one that
  // holds null.
  static std::string body(const Json& extra, const std::string& latest = "0.3.0") {
    Json manifest = {
        {"channel", "stable"},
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
    // Signatures are made over this exact text, with its indentation and final newline.
    return to_indented_json(manifest) + "\n";
  }

  // The expiry lies six and a half days after the fixed NOW, so the real date has no influence.
  static Json fresh(std::uint64_t serial = 7) {
    return {{"expires", "2026-12-22T00:00:00Z"}, {"serial", serial}};
  }

  void publish(const std::string& manifest, const std::optional<std::string>& signature,
               const std::string& channel = "stable") {
    server.serve(path(channel), Reply::json(manifest));
    if (signature) {
      server.serve(path(channel) + ".sig", Reply::text(*signature));
    } else {
      // The 404 is set explicitly, so a signature published earlier at this address does not
      // linger.
      server.serve(path(channel) + ".sig", Reply::status_only(404));
    }
  }

  // Each call gives a new object at version 0.2.1, for which the default 0.3.0 is an update. Its
  // clock stands still at NOW, which makes the expiry rows exact to the second.
  Updater updater(bool with_key = true, const std::string& channel = "stable") {
    Updater updater("0.2.1", server.url("/quorvin"), channel, true, data / "updates", {}, "linux",
                    [] { return std::string(NOW); });
    if (with_key) {
      // The key must be on disk before load_manifest_trust runs, because its optional result is
      // dereferenced here without a check.
      spit(data / UPDATE_SIGNING_KEY_FILE, key.public_pem());
      updater.require_signed_manifests(
          std::make_shared<const ManifestTrust>(*load_manifest_trust(data.path())));
    }
    return updater;
  }

  // The highest serial on record for the channel, or "none".
  std::string serial_on_record(const std::string& channel = "stable") const {
    // Only the per-channel file is read, so a lone single serial still gives "none". The number is
    // returned as text, which keeps large serials exact in comparisons.
    if (!fs::exists(data / UPDATE_CHANNEL_SERIALS_FILE)) return "none";
    const Json record = parse_json(slurp(data / UPDATE_CHANNEL_SERIALS_FILE));
    return record.contains(channel) ? to_wire_json(record[channel]) : "none";
  }
};

TEST_F(SignedManifestTest, EachTamperingIsRefusedBeforeAnyDecision) {
  const std::string good = body(fresh());
  std::string one_byte = good;
  // Turns the first "0.3.0" into "9.3.0". The text stays valid JSON of the same length, so only
  // the signature can show the change.
  one_byte[one_byte.find("0.3.0")] = '9';
  struct Row {
    std::string name;
    std::string manifest;
    std::optional<std::string> signature;  // nothing: the signature file answers 404
    std::string reason;                    // empty: accepted
  };
  // A manifest validly signed, wrong only in its content.
  const auto content = [&](std::string name, const Json& members, std::string reason) {
    // Signing the altered body gets these rows past the signature check and on to the content
    // checks behind it.
    const std::string manifest = body(members);
    return Row{std::move(name), manifest, key.signature_file(manifest), std::move(reason)};
  };
  const std::string expiry = "2026-12-22T00:00:00Z";
  // The rows also fix the order and edges of the checks. The body that is not JSON is signed, so
  // it fails only in the parser. The channel given as an array comes without a serial, yet the
  // channel is reported, so it is checked first. An expiry equal to NOW already counts as expired,
  // and 7.0 is refused although its value is whole.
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
      content("signed for another channel",
              {{"channel", "beta"}, {"expires", expiry}, {"serial", 7}},
              "signed for the channel 'beta', not 'stable'"),
      content("no channel", {{"channel", nullptr}, {"expires", expiry}, {"serial", 7}},
              "'channel' is missing or not a text"),
      content("channel not a text", {{"channel", Json::array({"stable"})}, {"expires", expiry}},
              "'channel' is missing or not a text"),
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the 7 that the accepted row records, so "none" after a refusal shows that the
    // refused manifest left no serial behind.
    fs::remove(data / UPDATE_CHANNEL_SERIALS_FILE);
    publish(row.manifest, row.signature);
    server.clear_requests();
    if (row.reason.empty()) {
      const UpdateDecision decision = updater().check();
      EXPECT_EQ(decision.action(), UpdateAction::UPDATE);
      EXPECT_EQ(serial_on_record(), "7");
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
    // The count holds for the 404 row too, so a missing signature is not asked for again.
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
  EXPECT_EQ(serial_on_record(), "8");

  publish(old_body, old_signature);  // a captured earlier manifest, validly signed
  try {
    updater().fetch_manifest();
    ADD_FAILURE() << "replay accepted";
  } catch (const ManifestVerificationError& error) {
    EXPECT_THAT(error.what(), HasSubstr("serial 7 is lower than 8, the highest accepted"));
  }
  // A refused replay must not lower the record, or the same manifest would pass on the next try.
  EXPECT_EQ(serial_on_record(), "8");

  // This is 2 to the power of 64 minus 1, the largest std::uint64_t. A trip through a double would
  // round it up by one, so the exact digits on record show that the serial stays an integer
  // throughout.
  const std::string big = body(fresh(18446744073709551615ull));
  publish(big, key.signature_file(big));
  EXPECT_NO_THROW(updater().fetch_manifest());
  EXPECT_EQ(serial_on_record(), "18446744073709551615");

  // Records never written so by the agent: refuse.
  for (const auto& [file, text] : std::vector<std::pair<const char*, std::string>>{
           {UPDATE_SERIAL_FILE, "eight\n"},
           {UPDATE_CHANNEL_SERIALS_FILE, "{\"stable\": \"8\"}\n"},
           {UPDATE_CHANNEL_SERIALS_FILE, "[8]\n"},
           {UPDATE_CHANNEL_SERIALS_FILE, "{\"stable\": 8"}}) {
    const std::string kept = fs::exists(data / file) ? slurp(data / file) : "";
    spit(data / file, text);
    EXPECT_THROW(updater().fetch_manifest(), ManifestVerificationError) << file << " " << text;
    spit(data / file, kept);
  }

  // A higher serial that cannot be recorded is not taken: a replay would pass later.
  fs::remove(data / UPDATE_CHANNEL_SERIALS_FILE);
  // With the per-channel record gone, 8 is the floor and 9 clears it, so the refusal below can
  // come only from the failed write.
  spit(data / UPDATE_SERIAL_FILE, "8\n");
  const std::string next = body(fresh(9));
  publish(next, key.signature_file(next));
  // Only the rename step fails, with the error of a full disk, so the new record never gets its
  // final name.
  set_file_fault_hook_for_testing([](std::string_view step, const fs::path&) {
    if (step == "rename") throw FileSystemError("no space left", ENOSPC);
  });
  try {
    updater().fetch_manifest();
    ADD_FAILURE() << "taken without its serial on record";
  } catch (const ManifestVerificationError& error) {
    EXPECT_THAT(error.what(), HasSubstr(": cannot record its serial: no space left"));
  }
  // The hook outlives the test unless it is cleared, and would then fail renames in later ones.
  set_file_fault_hook_for_testing(nullptr);
  EXPECT_EQ(serial_on_record(), "none");
}

// Each channel has its own serials; the single serial of earlier agents is every channel's floor.
TEST_F(SignedManifestTest, SerialsAreKeptPerChannelAboveTheEarlierSingleSerial) {
  // fresh() names no channel and body() would fill in "stable", so the channel is set here to
  // match the address.
  auto on = [](const std::string& channel, std::uint64_t serial) {
    Json members = fresh(serial);
    members["channel"] = channel;
    return body(members);
  };
  auto refusal = [&](const std::string& channel) -> std::string {
    try {
      updater(true, channel).fetch_manifest();
    } catch (const ManifestVerificationError& error) {
      return error.what();
    }
    return "accepted";
  };
  spit(data / UPDATE_SERIAL_FILE, "8\n");  // left by an earlier agent
  // Neither channel has a record of its own yet, so 7 and 5 are both measured against the shared
  // 8.
  for (const auto& [channel, serial] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"stable", 7}, {"beta", 5}}) {
    publish(on(channel, serial), key.signature_file(on(channel, serial)), channel);
    EXPECT_THAT(refusal(channel), HasSubstr("is lower than 8, the highest accepted")) << channel;
  }

  // Stable now has 30 on record. Beta's 10 is lower than that but above the floor of 8, so it must
  // pass.
  publish(on("stable", 30), key.signature_file(on("stable", 30)), "stable");
  EXPECT_EQ(refusal("stable"), "accepted");
  // After a change of channel the other channel's lower serials are no replay.
  publish(on("beta", 10), key.signature_file(on("beta", 10)), "beta");
  EXPECT_EQ(refusal("beta"), "accepted");
  publish(on("beta", 9), key.signature_file(on("beta", 9)), "beta");
  // 9 is still above the floor of 8, so it is beta's own 10 that refuses it: the higher of the two
  // limits counts.
  EXPECT_THAT(refusal("beta"), HasSubstr("serial 9 is lower than 10"));
  publish(on("stable", 29), key.signature_file(on("stable", 29)), "stable");
  EXPECT_THAT(refusal("stable"), HasSubstr("serial 29 is lower than 30"));

  EXPECT_EQ(serial_on_record("stable"), "30");
  EXPECT_EQ(serial_on_record("beta"), "10");
  EXPECT_EQ(slurp(data / UPDATE_SERIAL_FILE), "8\n");  // read, never written
  // A manifest of one channel served at another's address is refused, signed or not.
  publish(on("beta", 40), key.signature_file(on("beta", 40)), "stable");
  // 40 is high enough for both channels, so only the signed channel name can cause this refusal.
  EXPECT_THAT(refusal("stable"), HasSubstr("signed for the channel 'beta', not 'stable'"));
  EXPECT_EQ(serial_on_record("stable"), "30");
}

// The manifest and its signature are read whole: a host cannot make the agent hold more.
TEST_F(SignedManifestTest, AManifestOver1MiBOrASignatureOver4KiBIsRefused) {
  constexpr std::size_t mib = 1024 * 1024;
  std::string at_limit = body(fresh());
  // Pads the text to exactly 1048576 bytes. The signature is made afterwards because it covers the
  // white space too.
  at_limit.append(mib - at_limit.size(), ' ');  // JSON may end in white space
  const std::string signature = key.signature_file(at_limit);
  const std::string url = server.url(path());
  // Both limits are inclusive. At 4096 bytes the signature reaches the decoder, which refuses the
  // extra newlines; at 4097 the download itself is refused, and the two messages tell these apart.
  // The oversized manifest no longer matches its signature either, but its size is reported.
  const struct {
    std::string name, manifest, signature, error;
  } rows[] = {
      {"manifest at its limit", at_limit, signature, "accepted"},
      // Read whole, and only then refused for its format.
      {"signature at its limit", at_limit, signature + std::string(4096 - signature.size(), '\n'),
       "Refusing manifest " + url + ": malformed signature file"},
      {"manifest one byte over", at_limit + " ", signature,
       "Failed to fetch manifest " + url + ": response body over 1048576 bytes"},
      {"signature one byte over", at_limit, signature + std::string(4097 - signature.size(), '\n'),
       "Refusing manifest " + url + ": no signature from " + url +
           ".sig: response body over 4096 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(data / UPDATE_CHANNEL_SERIALS_FILE);
    publish(row.manifest, row.signature);
    // Stays as it is when nothing is thrown. The catch takes UpdaterError because the rows mix
    // failed fetches with refusals.
    std::string error = "accepted";
    try {
      updater().fetch_manifest();
    } catch (const UpdaterError& refused) {
      error = refused.what();
    }
    EXPECT_THAT(error, ::testing::StartsWith(row.error));
  }
}

TEST_F(SignedManifestTest, WithoutAKeyManifestsAreTakenAsServed) {
  server.serve(path(), Reply::json(body(Json::object())));
  const UpdateDecision decision = updater(/*with_key=*/false).check();
  EXPECT_EQ(decision.action(), UpdateAction::UPDATE);
  // Without a pinned key the updater does not even ask for the signature, and the manifest needs
  // neither expires nor serial.
  EXPECT_TRUE(server.requests_for(path() + ".sig").empty());
  EXPECT_FALSE(fs::exists(data / UPDATE_SERIAL_FILE));
}

}  // namespace
}  // namespace quorvin
