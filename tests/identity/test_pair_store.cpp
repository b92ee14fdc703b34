// The certificate and key replaced as a pair: recovery from every state a crash can leave,
// and failures at every step of an install.
#include <gtest/gtest.h>

#include <filesystem>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/certificate.hpp"
#include "quorvin/identity/pair_store.hpp"
#include "quorvin/os/files.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::identity {
namespace {

namespace fs = std::filesystem;
using quorvin::test_support::file_mode;
using quorvin::test_support::has_posix_modes;
using quorvin::test_support::slurp;
using quorvin::test_support::spit;
using quorvin::test_support::TempDir;
using quorvin::test_support::test_pki_dir;

std::string pair_pki(const std::string& name) { return slurp(test_pki_dir() / name); }

struct PairScene {
  TempDir dir;
  fs::path cert = dir / "client.crt";
  fs::path key = dir / "client.key";
  // The old pair (the PKI's client) and the new one (its expired client: another key).
  std::string old_cert = pair_pki("client.pem"), old_key = pair_pki("client.key");
  std::string new_cert = pair_pki("expired-client.pem"), new_key = pair_pki("expired-client.key");

  PairScene() {
    spit(cert, old_cert);
    spit(key, old_key);
  }
  // "old", "new", or what is wrong.
  std::string on_record() const {
    const std::string c = slurp(cert), k = slurp(key);
    if (!key_matches_certificate(c, k)) return "a mismatched pair";
    if (c == old_cert && k == old_key) return "old";
    if (c == new_cert && k == new_key) return "new";
    return "another pair";
  }
  bool staged_left() const { return fs::exists(staged_name(cert)) || fs::exists(staged_name(key)); }
};

TEST(PairStore, InstallReplacesBothWithOwnerOnlyFiles) {
  PairScene scene;
  install_pair(scene.cert, scene.key, scene.new_cert, scene.new_key);
  EXPECT_EQ(scene.on_record(), "new");
  EXPECT_FALSE(scene.staged_left());
  if (has_posix_modes()) {
    EXPECT_EQ(file_mode(scene.cert), 0600u);
    EXPECT_EQ(file_mode(scene.key), 0600u);
  }
  EXPECT_EQ(complete_pair_switch(scene.cert, scene.key), SwitchOutcome::none);
}

TEST(PairStore, RefusesAKeyThatIsNotTheCertificatesAndWritesNothing) {
  PairScene scene;
  EXPECT_THROW(install_pair(scene.cert, scene.key, scene.new_cert, scene.old_key), ValueError);
  EXPECT_EQ(scene.on_record(), "old");
  EXPECT_FALSE(scene.staged_left());
}

TEST(PairStore, AStartFinishesACommittedSwitchAndDropsAnUncommittedOne) {
  struct Case {
    const char* state;
    std::function<void(PairScene&)> leave;
    SwitchOutcome outcome;
    const char* after;
  };
  const Case cases[] = {
      {"nothing staged", [](PairScene&) {}, SwitchOutcome::none, "old"},
      {"the key staged (before the commit)",
       [](PairScene& s) { spit(staged_name(s.key), s.new_key); }, SwitchOutcome::discarded, "old"},
      {"both staged (committed, nothing renamed)",
       [](PairScene& s) {
         spit(staged_name(s.key), s.new_key);
         spit(staged_name(s.cert), s.new_cert);
       },
       SwitchOutcome::completed, "new"},
      {"the certificate staged, the new key in place",
       [](PairScene& s) {
         spit(s.key, s.new_key);
         spit(staged_name(s.cert), s.new_cert);
       },
       SwitchOutcome::completed, "new"},
      {"a staged certificate its key does not open",
       [](PairScene& s) {
         spit(staged_name(s.key), s.old_key);
         spit(staged_name(s.cert), s.new_cert);
       },
       SwitchOutcome::discarded, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    PairScene scene;
    c.leave(scene);
    EXPECT_EQ(complete_pair_switch(scene.cert, scene.key), c.outcome);
    EXPECT_EQ(scene.on_record(), c.after);
    EXPECT_FALSE(scene.staged_left());
  }
}

// A failure at each step of the writes leaves the old pair, or a switch the next start
// completes; never a mismatched pair after that start.
TEST(PairStore, AFailedStepLeavesWhatTheNextStartMakesWhole) {
  for (const char* step : {"write", "sync", "rename"}) {
    for (int nth = 1; nth <= 2; ++nth) {
      SCOPED_TRACE(std::string(step) + " #" + std::to_string(nth));
      PairScene scene;
      int seen = 0;
      set_file_fault_hook_for_testing([&](std::string_view at, const fs::path&) {
        if (at == step && ++seen == nth) throw FileSystemError("injected", 5);
      });
      EXPECT_THROW(install_pair(scene.cert, scene.key, scene.new_cert, scene.new_key),
                   FileSystemError);
      set_file_fault_hook_for_testing(nullptr);
      EXPECT_EQ(scene.on_record(), "old");
      // A failure of the certificate's staging (the second write) keeps the staged key only.
      EXPECT_NE(complete_pair_switch(scene.cert, scene.key), SwitchOutcome::completed);
      EXPECT_EQ(scene.on_record(), "old");
      EXPECT_FALSE(scene.staged_left());
    }
  }
}

}  // namespace
}  // namespace quorvin::identity
