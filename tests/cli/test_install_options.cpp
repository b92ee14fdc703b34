// The unattended install's options: parsing, and how answers land in the record.
#include <gtest/gtest.h>

#include <sstream>

#include "quorvin/cli/install_options.hpp"
#include "quorvin/common/errors.hpp"
#include "support/temp_dir.hpp"

namespace quorvin {
namespace {

using test_support::spit;

// Parses `args` after "install" the way the command line does.
InstallAnswers parse(std::vector<std::string> args) {
  InstallAnswers answers;
  CLI::App app{"test", "quorvin"};
  auto* install = app.add_subcommand("install", "");
  // The options are bound to `answers` here but fill it only when app.parse runs, so both must
  // happen before it is returned.
  add_install_options(*install, answers);
  // Inserted at the front before the reversal, so that it ends up last, where CLI11 starts
  // reading: {"--api-url", "x"} becomes {"x", "--api-url", "install"}.
  args.insert(args.begin(), "install");
  std::reverse(args.begin(), args.end());  // CLI11 takes a vector in reverse order
  app.parse(args);
  return answers;
}

// A record from an earlier installation. It leaves the contact name, phone and proxy unset, so
// tests can tell values that survive from values that an option brought in.
QuorvinConfig stored_record() {
  QuorvinConfig config;
  config.api_url = "https://stored.example";
  config.install_key = "stored-key";
  config.company_name = "Stored Co";
  config.contact_email = "stored@example.test";
  return config;
}

TEST(InstallOptionsTest, OptionsReplaceTheirFieldsTrimmedAndLeaveTheOthers) {
  const InstallAnswers answers =
      parse({"--api-url", " https://api.example ", "--install-key", "k-1", "--company-name",
             "ACME, Ltd.", "--contact-phone", "+44 20 7946 0000", "--contact-name", "",
             "--proxy-url", " socks5://agent:pw@proxy.example:1080 "});
  EXPECT_TRUE(answers.unattended());
  QuorvinConfig config = stored_record();
  config.contact_name = "Ann";
  // There is text to read, so the position check below shows that an unattended run leaves its
  // input alone; a failed stream would report -1 and not 0.
  std::istringstream input("never read\n");
  std::ostringstream prompts;
  apply_install_answers(answers, config, input, prompts);
  EXPECT_EQ(config.api_url, "https://api.example");
  EXPECT_EQ(config.install_key, "k-1");
  EXPECT_EQ(config.company_name, "ACME, Ltd.");
  EXPECT_EQ(config.contact_phone, "+44 20 7946 0000");
  EXPECT_EQ(config.contact_name, "");  // given empty: cleared, unlike an option left out
  EXPECT_EQ(config.contact_email, "stored@example.test");
  EXPECT_EQ(config.proxy_url, "socks5://agent:pw@proxy.example:1080");
  EXPECT_EQ(prompts.str(), "");
  EXPECT_EQ(input.tellg(), 0);
  // Applied to the record as the first call left it, which holds a proxy URL to clear and a key,
  // so nothing has to be asked.
  apply_install_answers(parse({"--proxy-url", ""}), config, input, prompts);
  EXPECT_EQ(config.proxy_url, "");  // given empty: no configured proxy
  EXPECT_TRUE(parse({"--proxy-url", "http://p:3128"}).unattended());

  // With no options at all the installation is interactive; a single one such as --proxy-url is
  // enough to change that.
  EXPECT_FALSE(parse({}).unattended());
  EXPECT_TRUE(parse({"--non-interactive"}).unattended());
}

TEST(InstallOptionsTest, TheKeyComesFromAFileOrStandardInputWithoutItsLineEnd) {
  test_support::TempDir dir;
  // Spaces before the key and a Windows line end after it both have to go.
  spit(dir / "key", "  key-from-file\r\n");
  QuorvinConfig config = stored_record();
  // Empty, so the key can only have come from the file.
  std::istringstream none;
  std::ostringstream prompts;
  apply_install_answers(parse({"--install-key-file", (dir / "key").string()}), config, none,
                        prompts);
  EXPECT_EQ(config.install_key, "key-from-file");

  // A lone "-" stands for standard input. The key read there replaces the one that the file put
  // into the record.
  std::istringstream stdin_key("key-from-stdin\n");
  apply_install_answers(parse({"--install-key-file", "-", "--non-interactive"}), config, stdin_key,
                        prompts);
  EXPECT_EQ(config.install_key, "key-from-stdin");
  EXPECT_EQ(prompts.str(), "");
}

TEST(InstallOptionsTest, BadOrMissingAnswersAreErrorsNamingTheOption) {
  test_support::TempDir dir;
  spit(dir / "blank", "\n \n");
  // `input` is what standard input would offer. The first entry has a key waiting there, yet
  // --non-interactive must fail and not read it.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string message;  // a part of the error's text
  } cases[] = {
      {{"--non-interactive"}, "typed-key\n", "--install-key-file or --install-key is needed"},
      {{"--install-key", "  "}, "", "--install-key is empty"},
      {{"--api-url", ""}, "", "--api-url is empty"},
      {{"--install-key-file", (dir / "blank").string()},
       "",
       "no install key in " + (dir / "blank").string()},
      {{"--install-key-file", "-"}, "\n", "no install key in standard input"},
      {{"--install-key-file", (dir / "missing").string()}, "", (dir / "missing").string()},
      {{"--install-key", "k", "--proxy-url", "https://agent:pw@proxy.example:3128"},
       "",
       "the proxy of --proxy-url must be http://host:port or socks5://host:port"},
  };
  for (const auto& c : cases) {
    QuorvinConfig config;  // no key stored
    std::istringstream input(c.input);
    std::ostringstream prompts;
    try {
      // Parsing succeeds for each entry, and the error comes from applying the answers.
      apply_install_answers(parse(c.args), config, input, prompts);
      ADD_FAILURE() << "no error for " << c.args[0];
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.args[0] << ": " << error.what();
    }
    // A failed call must not leave a key behind. The last entry shows this best: its key "k" is
    // good, but the proxy is refused, and the record still has no key.
    EXPECT_EQ(config.install_key, "") << c.args[0];
    EXPECT_EQ(prompts.str(), "") << c.args[0];
  }
  // A stored key satisfies --non-interactive.
  QuorvinConfig config = stored_record();
  // Empty input again: had the stored key not been enough, there would be nothing to read.
  std::istringstream input;
  std::ostringstream prompts;
  apply_install_answers(parse({"--non-interactive"}), config, input, prompts);
  EXPECT_EQ(config.install_key, "stored-key");

  // The two ways of giving a key exclude each other, and CLI11 reports this while parsing, before
  // any answer is applied.
  EXPECT_THROW(parse({"--install-key", "a", "--install-key-file", "-"}), CLI::ExcludesError);
}

TEST(InstallOptionsTest, WithoutNonInteractiveOnlyAMissingKeyIsAskedFor) {
  QuorvinConfig config;
  // Only the first line is taken as the key, and it is trimmed.
  std::istringstream input("  typed-key  \nrest\n");
  std::ostringstream prompts;
  apply_install_answers(parse({"--company-name", "ACME"}), config, input, prompts);
  EXPECT_EQ(prompts.str(), "  Install key (from Orlimo admin): ");
  EXPECT_EQ(config.install_key, "typed-key");
  EXPECT_EQ(config.company_name, "ACME");

  // A fresh record, because the first one now holds a key and would no longer prompt. Input that
  // ends before a key is typed is an error and not an empty key.
  QuorvinConfig ended;
  std::istringstream empty;
  EXPECT_THROW(apply_install_answers(parse({"--company-name", "ACME"}), ended, empty, prompts),
               RuntimeError);
}

}  // namespace
}  // namespace quorvin
