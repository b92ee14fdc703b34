/*
 * Stores and loads the install key in the state folder and makes random hexadecimal text. The line
 * break that write_install_key appends is trimmed off again by read_install_key, and a file of
 * nothing but white space reads as an empty key.
 */
#include "devplatform/state.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "quorvin/os/files.hpp"

namespace orlimo::devplatform {

std::string read_install_key(const StateLayout& state) {
  std::string key = quorvin::read_file(state.install_key());
  const auto first = key.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = key.find_last_not_of(" \t\r\n");
  return key.substr(first, last - first + 1);
}

void write_install_key(const StateLayout& state, const std::string& key) {
  quorvin::write_file_atomic(state.install_key(), key + "\n", 0600);
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static const char* hex = "0123456789abcdef";
  std::string text;
  // Two digits a byte, high half first: 0xA7 becomes "a7".
  for (const unsigned char c : raw) {
    text += hex[c >> 4];
    text += hex[c & 15];
  }
  return text;
}

}  // namespace orlimo::devplatform
