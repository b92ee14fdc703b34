// ASCII lower-casing: letters A to Z only, every other byte as it was.
#include <gtest/gtest.h>

#include <string>

#include "quorvin/common/text.hpp"

namespace quorvin {
namespace {

TEST(AsciiLower, LowerCasesOnlyTheAsciiLetters) {
  struct Case {
    const char* name;
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"already lower", "stable", "stable"},
      {"mixed letters", "HttPS://Broker.Example", "https://broker.example"},
      // The bytes just outside A..Z: '@' before 'A', '[' after 'Z', and '`', '{' around a..z.
      {"neighbours of the letters", "@AZ[`az{", "@az[`az{"},
      {"digits and punctuation", "0-9_.*, \t", "0-9_.*, \t"},
      {"a NUL inside", std::string("A\0B", 3), std::string("a\0b", 3)},
      // UTF-8 stays as it is: no byte of a multi-byte sequence is touched, even where a
      // single-byte locale would read it as a letter (0xC3 0x89 is an upper-case E acute).
      {"UTF-8 sequences", "CAF\xc3\x89 \xc3\x84", "caf\xc3\x89 \xc3\x84"},
      {"every high byte", "\x80\xc0\xde\xff", "\x80\xc0\xde\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_lower(c.text), c.lower);
  }
}

}  // namespace
}  // namespace quorvin
