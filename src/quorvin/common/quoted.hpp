#pragma once
// The quoted form of a text, as embedded in messages: 'abc', "it's", with escapes.
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// Quoted form of a UTF-8 text. Bytes that are not valid UTF-8 are written as \xNN.
std::string quoted_form(std::string_view text);

// ['a', 'b']: the quoted forms joined by ", " between square brackets.
std::string quoted_list(const std::vector<std::string>& texts);

// Decodes UTF-8 into code points; an invalid byte yields 0xDC00 + byte (a lone surrogate),
// so callers can tell it apart from any valid character.
std::u32string decode_utf8_lossless(std::string_view text);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t code_point);

// Whether a code point counts as printable (letters, marks, numbers, punctuation, symbols
// and the plain space); control, format, separator, surrogate and private-use characters do not.
bool is_printable(char32_t code_point);

}  // namespace quorvin
