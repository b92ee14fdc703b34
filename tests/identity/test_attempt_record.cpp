// The record of the latest renewal or re-enrolment attempt: the file, and when it makes a
// certificate one whose renewal failed.
#include <gtest/gtest.h>

#include "quorvin/common/errors.hpp"
#include "quorvin/identity/attempt_record.hpp"
#include "support/temp_dir.hpp"

namespace quorvin::identity {
namespace {

using quorvin::test_support::file_mode;
using quorvin::test_support::slurp;
using quorvin::test_support::spit;
using quorvin::test_support::TempDataDir;

TEST(AttemptRecord, ReadsBackWhatWasWrittenWithOwnerOnlyMode) {
  TempDataDir data;
  std::filesystem::create_directories(data.path());
  // No file yet means no record. That is an ordinary answer, unlike a file that cannot be parsed,
  // which throws.
  EXPECT_FALSE(load_attempt_record());
  // The time is given as epoch seconds and stored as UTC text, 1797710400 being
  // 2026-12-19T20:00:00Z, then read back as the same number. The reason is 100 characters over the
  // limit of 500.
  AttemptRecord failed{"enrolment_again", 1797710400, false, std::string(600, 'x'), "0A1B"};
  save_attempt_record(failed);
  EXPECT_EQ(file_mode(attempt_record_file()), 0600u);
  EXPECT_NE(slurp(attempt_record_file()).find(R"("at": "2026-12-19T20:00:00Z")"),
            std::string::npos);
  auto back = load_attempt_record();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, "enrolment_again");
  EXPECT_EQ(back->at, 1797710400);
  EXPECT_FALSE(back->succeeded);
  EXPECT_EQ(back->reason, std::string(500, 'x'));  // cut: the record stays small
  EXPECT_EQ(back->certificate_serial, "0A1B");

  // The second save replaces the first record, so just the latest attempt can be read back.
  save_attempt_record({"renewal", 1797710460, true, "", "0A1B"});
  back = load_attempt_record();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->succeeded);
  EXPECT_EQ(back->kind, "renewal");
}

TEST(AttemptRecord, ARecordThatDoesNotParseIsAnError) {
  TempDataDir data;
  std::filesystem::create_directories(data.path());
  // The texts fail at different depths: broken JSON, an array instead of an object, missing
  // fields, a time that is not a timestamp, an unknown outcome, and a number where the reason
  // should be text.
  for (const char* text :
       {"{", "[]", R"({"kind": "renewal"})",
        R"({"kind": "renewal", "at": "yesterday", "outcome": "failed", "reason": "",
            "certificate_serial": "0A"})",
        R"({"kind": "renewal", "at": "2026-12-19T20:00:00Z", "outcome": "maybe", "reason": "",
            "certificate_serial": "0A"})",
        R"({"kind": "renewal", "at": "2026-12-19T20:00:00Z", "outcome": "failed", "reason": 5,
            "certificate_serial": "0A"})"}) {
    spit(attempt_record_file(), text);
    EXPECT_THROW(load_attempt_record(), ValueError) << text;
  }
}

TEST(AttemptRecord, OnlyAFailedLastAttemptForThisCertificateNearItsEndCounts) {
  TempDataDir data;
  std::filesystem::create_directories(data.path());
  // Valid for 1000 s: less than a tenth left from 901 s on.
  const CertificateFacts facts{0, 1000, "dev", "0A1B"};
  // Each refused case drops one condition of the first. At 960 there are 40 s left of 1000, under
  // the 100 s limit; at 700 there are 300 s left, so even a failed attempt does not count yet.
  const struct {
    const char* name;
    std::optional<AttemptRecord> record;
    std::int64_t now;
    bool counts;
  } cases[] = {
      {"failed, near the end", AttemptRecord{"renewal", 950, false, "refused", "0A1B"}, 960, true},
      {"failed, a third left", AttemptRecord{"renewal", 700, false, "refused", "0A1B"}, 700, false},
      {"succeeded, near the end", AttemptRecord{"renewal", 950, true, "", "0A1B"}, 960, false},
      {"failed for another certificate", AttemptRecord{"renewal", 950, false, "x", "FFFF"}, 960,
       false},
      {"no record, near the end", std::nullopt, 960, false},
  };
  for (const auto& c : cases) {
    // Clears the record of the previous case; otherwise the case without a record would be judged
    // by an older one.
    std::filesystem::remove(attempt_record_file());
    if (c.record) save_attempt_record(*c.record);
    EXPECT_EQ(failed_renewal(facts, c.now).has_value(), c.counts) << c.name;
  }
  // Loading a text like this throws, but failed_renewal answers with nothing, so its callers need
  // not handle a damaged file.
  spit(attempt_record_file(), "not json");
  EXPECT_FALSE(failed_renewal(facts, 960));  // a broken record judges nothing
}

}  // namespace
}  // namespace quorvin::identity
