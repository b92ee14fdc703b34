// The quoted form of texts in messages.
#include "quorvin/common/quoted.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace quorvin {

namespace {

// Ranges of characters that are not printable: controls, format characters, separators
// other than the space, surrogates, private use and non-characters. Unassigned code points
// are not listed and so count as printable.
constexpr std::array<std::pair<char32_t, char32_t>, 31> kNonPrintable{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF},
}};

}  // namespace

// A linear search through the table's inclusive ranges; values above U+10FFFF, the end of Unicode,
// are also refused.
bool is_printable(char32_t cp) {
  for (const auto& [low, high] : kNonPrintable) {
    if (cp >= low && cp <= high) return false;
  }
  return cp <= 0x10FFFF;
}

// Picks the length by the size of the code point and puts six bits in each continuation byte:
// U+00E9 becomes C3 A9. Surrogates are not checked for, so callers must keep them out, as
// quoted_form does by escaping them first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string decode_utf8_lossless(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    }
    // A length of 0 means the byte cannot start a sequence; the second test catches a sequence cut
    // off by the end of the text and keeps the loop within bounds.
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // The minimum rejects overlong forms: C0 AF would decode to 2F, which fits in one byte.
    if (valid && length > 1 && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out += static_cast<char32_t>(0xDC00 + lead);
      // Only one byte is consumed, so a valid character right after a broken lead byte is still
      // recognized.
      ++i;
      continue;
    }
    out += cp;
    i += length;
  }
  return out;
}

// Decodes first and then escapes by code point, so printable non-ASCII text stays readable and the
// result is valid UTF-8 even when the input is not.
std::string quoted_form(std::string_view text) {
  const std::u32string cps = decode_utf8_lossless(text);
  bool has_single = false;
  bool has_double = false;
  for (char32_t cp : cps) {
    has_single = has_single || cp == U'\'';
    has_double = has_double || cp == U'"';
  }
  // Double quotes are used only when they save escaping: it's becomes "it's", but a text with both
  // kinds is put in single quotes with its single quotes escaped.
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';

  std::string out;
  out.reserve(text.size() + 2);
  out += static_cast<char>(quote);
  // The longest escape, \U and eight digits, takes ten characters and a terminator.
  char buffer[16];
  for (char32_t cp : cps) {
    if (cp == quote || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      // A byte that was not valid UTF-8.
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp - 0xDC00));
      out += buffer;
    } else if (!is_printable(cp)) {
      if (cp <= 0xFF) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
      } else if (cp <= 0xFFFF) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += buffer;
    } else {
      append_utf8(out, cp);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

// Each text is quoted separately, so a comma inside one cannot pass for a separator; an empty list
// gives [].
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted_form(texts[i]);
  }
  out += "]";
  return out;
}

}  // namespace quorvin
