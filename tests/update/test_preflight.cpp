// The pre-flight of a staged update: small scripts stand in for the staged program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "quorvin/update/preflight.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::spit;
using ::testing::HasSubstr;

class PreflightTest : public ::testing::Test {
 protected:
  // A staged file with `content`, with the mode staging leaves (no execute permission).
  fs::path staged(const std::string& content) {
    const fs::path path = dir / "quorvin-linux-x86_64";
    spit(path, content);
    fs::permissions(path, fs::perms(0600));
    return path;
  }
  // The reason preflight_staged gives, or "(passed)".
  static std::string reason(const fs::path& program, const std::string& version,
                            std::chrono::seconds limit = 10s) {
    try {
      preflight_staged(program, version, limit);
    } catch (const PreflightError& error) {
      return error.what();
    }
    return "(passed)";
  }

  test_support::TempDir dir;
};

TEST_F(PreflightTest, AProgramThatReportsTheVersionPasses) {
  // Only the one argument reaches it; the staged file's missing execute bit is added.
  const fs::path program = staged(
      "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = --version ] || exit 9\n"
      "echo 'Quorvin Agent 0.3.0-rc.1'\n");
  EXPECT_EQ(reason(program, "0.3.0-rc.1"), "(passed)");
}

TEST_F(PreflightTest, AnythingElseIsRefusedWithTheReason) {
  struct Case {
    const char* what;
    std::string content;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another version", "#!/bin/sh\necho 'Quorvin Agent 0.3.0-rc.1'\n",
       "the staged program reports \"Quorvin Agent 0.3.0-rc.1\" on --version, not version 0.3.0"},
      {"the version only inside another word", "#!/bin/sh\necho 'Quorvin Agent 10.3.0'\n",
       "not version 0.3.0"},
      {"a non-zero exit", "#!/bin/sh\necho 'Quorvin Agent 0.3.0'\necho broken >&2\nexit 3\n",
       "the staged program exited with status 3 on --version; it printed "
       "\"Quorvin Agent 0.3.0 broken\""},
      {"a crash", "#!/bin/sh\nkill -SEGV $$\n",
       "the staged program was killed by a signal on --version; it printed nothing"},
      {"a missing interpreter", "#!/nonexistent/loader\n",
       "the staged program could not be started: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(reason(staged(c.content), "0.3.0"), HasSubstr(c.reason));
  }
}

TEST_F(PreflightTest, AFileThatIsNotAProgramIsRefused) {
  std::mt19937 random(26);
  std::string bytes(4096, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  bytes[0] = '\x7f';  // not a script either
  const fs::path program = staged(bytes);
  fs::permissions(program, fs::perms(0755));
  EXPECT_THAT(reason(program, "0.3.0"), HasSubstr("the staged program could not be started: "));
  EXPECT_THAT(reason(dir / "missing", "0.3.0"), HasSubstr("cannot make "));
}

TEST_F(PreflightTest, AProgramThatHangsIsKilledAtTheLimit) {
  // Its child holds the output open too: the whole group goes.
  const fs::path program = staged("#!/bin/sh\nsleep 30 &\nsleep 30\n");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(reason(program, "0.3.0", 1s), "the staged program did not answer --version within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

// A stop ends the run at once and is no verdict on the program: StopRequested, not a refusal;
// also when the stop killed the program itself first, as a service manager's does.
TEST_F(PreflightTest, AStopEndsTheRunWithoutAVerdict) {
  const fs::path program = staged("#!/bin/sh\nsleep 30 &\nsleep 30\n");
  const auto began = std::chrono::steady_clock::now();
  const auto after_200ms = [&] { return std::chrono::steady_clock::now() - began > 200ms; };
  EXPECT_THROW(preflight_staged(program, "0.3.0", 10s, after_200ms), StopRequested);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);

  bool stopping = false;
  const fs::path killed = staged("#!/bin/sh\nkill -TERM $$\n");
  EXPECT_THROW(preflight_staged(killed, "0.3.0", 10s, [&] { return std::exchange(stopping, true); }),
               StopRequested);
}

}  // namespace
}  // namespace quorvin
