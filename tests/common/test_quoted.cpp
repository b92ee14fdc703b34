#include <gtest/gtest.h>

#include "quorvin/common/quoted.hpp"

namespace quorvin {
namespace {

struct QuotedCase {
  std::string text;
  std::string quoted;
};

class QuotedFormTest : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedFormTest, MatchesTheMessageConvention) {
  EXPECT_EQ(quoted_form(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedFormTest,
    ::testing::Values(QuotedCase{"abc", "'abc'"}, QuotedCase{"", "''"},
                      QuotedCase{"it's", "\"it's\""}, QuotedCase{"say \"hi\"", "'say \"hi\"'"},
                      QuotedCase{"it's \"x\"", "'it\\'s \"x\"'"}, QuotedCase{"a\\b", "'a\\\\b'"},
                      QuotedCase{"tab\there\nline\rend", "'tab\\there\\nline\\rend'"},
                      QuotedCase{std::string("nul\0bell\x07", 9), "'nul\\x00bell\\x07'"},
                      QuotedCase{"\x7f", "'\\x7f'"}, QuotedCase{"caf\xc3\xa9", "'caf\xc3\xa9'"},
                      QuotedCase{"\xe2\x80\x8b", "'\\u200b'"},          // zero-width space
                      QuotedCase{"\xc2\xa0", "'\\xa0'"},                // no-break space
                      QuotedCase{"\xf3\xa0\x80\x81", "'\\U000e0001'"},  // language tag
                      QuotedCase{"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
                      QuotedCase{"bad\xff", "'bad\\xff'"}));

TEST(QuotedList, JoinsQuotedForms) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"a", "it's"}), "['a', \"it's\"]");
}

}  // namespace
}  // namespace quorvin
