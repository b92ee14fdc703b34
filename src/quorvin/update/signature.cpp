// Signed update manifests: Ed25519 verification with OpenSSL, the signature file's base64, the
// expiry check and the remembered serial.
#include "quorvin/update/signature.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "quorvin/common/logging.hpp"
#include "quorvin/common/quoted.hpp"
#include "quorvin/common/text.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/os/files.hpp"

namespace quorvin {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A serial as recorded: decimal digits that fit 64 bits.
std::optional<std::uint64_t> serial_of_text(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!is_ascii_digit(c) || value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The text of a record, or nothing when there is none. A record that exists but cannot be
// read refuses the manifest: taking it for absent would let a replay through.
std::optional<std::string> read_record(const std::filesystem::path& file, const std::string& url) {
  try {
    return read_file(file);
  } catch (const FileNotFoundError&) {
    return std::nullopt;
  } catch (const FileSystemError& error) {
    throw ManifestVerificationError("Refusing manifest " + url +
                                    ": cannot read the highest accepted serial: " + error.what());
  }
}

[[noreturn]] void refuse_unreadable(const std::filesystem::path& file, const std::string& url) {
  // A record this agent wrote atomically is never damaged: refuse rather than forget it.
  throw ManifestVerificationError("Refusing manifest " + url + ": the serial on record in " +
                                  file.string() + " is unreadable");
}

// The single serial of earlier agents, the floor of every channel; 0 when none is on record.
std::uint64_t legacy_serial(const std::filesystem::path& file, const std::string& url) {
  auto text = read_record(file, url);
  if (!text) return 0;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!text->empty() && text->back() == '\r') text->pop_back();
  const auto value = serial_of_text(*text);
  if (!value) refuse_unreadable(file, url);
  return *value;
}

// The per-channel record: an object of positive integers; empty when there is none.
Json channel_serials(const std::filesystem::path& file, const std::string& url) {
  const auto text = read_record(file, url);
  if (!text) return Json::object();
  Json record;
  try {
    record = parse_json(*text);
  } catch (const ValueError&) {
    refuse_unreadable(file, url);
  }
  if (!record.is_object()) refuse_unreadable(file, url);
  for (const auto& [name, value] : record.items()) {
    if (!value.is_number_unsigned()) refuse_unreadable(file, url);
  }
  return record;
}

}  // namespace

struct UpdateSigningKey::Impl {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

UpdateSigningKey UpdateSigningKey::from_pem(std::string_view pem) {
  if (pem.size() > 16384) throw ValueError("PEM text too long");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw ValueError("out of memory");
  auto impl = std::make_shared<Impl>();
  impl->key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!impl->key) throw ValueError("no PEM public key");
  if (EVP_PKEY_get_id(impl->key.get()) != EVP_PKEY_ED25519) {
    throw ValueError("not an Ed25519 key");
  }
  // A second PEM block would leave it unclear which key is pinned.
  std::unique_ptr<EVP_PKEY, PkeyFree> another(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (another) throw ValueError("more than one key");
  return UpdateSigningKey(std::move(impl));
}

bool UpdateSigningKey::verifies(std::string_view message,
                                const std::array<unsigned char, 64>& signature) const {
  if (!impl_ || !impl_->key) return false;
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  // Ed25519 hashes internally: no digest, and the message in one piece.
  const bool ok =
      context &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, impl_->key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::array<unsigned char, 64> decode_signature(std::string_view text) {
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
    text.remove_suffix(2);
  } else if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  // 64 bytes are 86 characters of 6 bits (the last 4 bits unused) and "==".
  if (text.size() != 88) {
    throw ValueError("signature is not 88 base64 characters (" + std::to_string(text.size()) + ")");
  }
  if (text.substr(86) != "==") throw ValueError("signature lacks its \"==\" padding");
  std::array<unsigned char, 64> bytes{};
  std::uint32_t bits = 0;
  int held = 0;
  size_t out = 0;
  for (size_t i = 0; i < 86; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) throw ValueError("signature holds a character outside base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes[out++] = static_cast<unsigned char>((bits >> held) & 0xff);
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) throw ValueError("signature has non-zero unused bits");
  return bytes;
}

bool manifest_serial_on_record(const std::filesystem::path& data_dir) noexcept {
  for (const char* name : {UPDATE_SERIAL_FILE, UPDATE_CHANNEL_SERIALS_FILE}) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(data_dir / name, error);
    // Only a record known to be absent is absent.
    if (error && error != std::errc::no_such_file_or_directory) return true;
    if (std::filesystem::exists(status)) return true;
  }
  return false;
}

std::optional<ManifestTrust> read_manifest_trust(const std::filesystem::path& data_dir) {
  const std::filesystem::path key_file = data_dir / UPDATE_SIGNING_KEY_FILE;
  auto refuse_all = [](const std::string& reason) { return ManifestVerificationError(reason); };
  std::string pem;
  try {
    pem = read_file(key_file);
  } catch (const FileNotFoundError&) {
    pem = std::string(builtin_update_signing_key());
    if (pem.empty()) {
      if (!manifest_serial_on_record(data_dir)) return std::nullopt;
      // A key was pinned once: its disappearance must not turn signed updates off.
      throw refuse_all("The update signing key " + key_file.string() +
                       " is missing although signed manifests were accepted before");
    }
  } catch (const FileSystemError& error) {
    throw refuse_all("Cannot read the update signing key: " + std::string(error.what()));
  }
  try {
    return ManifestTrust{UpdateSigningKey::from_pem(pem), data_dir / UPDATE_SERIAL_FILE};
  } catch (const ValueError& error) {
    throw refuse_all("Unusable update signing key " + key_file.string() + ": " + error.what());
  }
}

std::optional<ManifestTrust> load_manifest_trust(const std::filesystem::path& data_dir) {
  try {
    return read_manifest_trust(data_dir);
  } catch (const ManifestVerificationError& error) {
    get_logger("quorvin.updater")->error("{}: every update manifest is refused", error.what());
    throw;
  }
}

Json accept_signed_manifest(const std::string& url, const std::string& channel,
                            std::string_view body, std::string_view signature_text,
                            const ManifestTrust& trust, std::chrono::sys_seconds now) {
  auto refuse = [&](const std::string& reason) {
    return ManifestVerificationError("Refusing manifest " + url + ": " + reason);
  };
  std::array<unsigned char, 64> signature;
  try {
    signature = decode_signature(signature_text);
  } catch (const ValueError& error) {
    throw refuse(std::string("malformed signature file: ") + error.what());
  }
  if (!trust.key.verifies(body, signature)) {
    throw refuse("signature does not verify against the pinned update key");
  }

  // From here on the bytes are the publisher's own.
  Json manifest;
  try {
    manifest = parse_json(body);
  } catch (const ValueError& error) {
    throw refuse(std::string("signed body is not JSON: ") + error.what());
  }
  if (!manifest.is_object()) throw refuse("signed body is not a JSON object");

  // Bound to its channel, a manifest signed for another one (a canary build, a downgrade)
  // cannot be served in its place.
  const auto signed_channel = manifest.find("channel");
  if (signed_channel == manifest.end() || !signed_channel->is_string()) {
    throw refuse("'channel' is missing or not a text");
  }
  if (ascii_lower(signed_channel->get_ref<const std::string&>()) != channel) {
    throw refuse("signed for the channel " + quoted_form(signed_channel->get<std::string>()) +
                 ", not " + quoted_form(channel));
  }

  const auto expires = manifest.find("expires");
  if (expires == manifest.end() || !expires->is_string()) {
    throw refuse("'expires' is missing or not a text");
  }
  std::chrono::sys_seconds expiry;
  try {
    expiry = parse_utc_time(expires->get_ref<const std::string&>());
  } catch (const ValueError& error) {
    throw refuse(std::string("'expires' is ") + error.what());
  }
  if (now >= expiry) {
    throw refuse("expired at " + utc_text(expiry) + " (now " + utc_text(now) + ")");
  }

  const auto serial_member = manifest.find("serial");
  // Integers only (5.0 is not one); nlohmann keeps non-negative integers as unsigned.
  if (serial_member == manifest.end() || !serial_member->is_number_unsigned() ||
      serial_member->get<std::uint64_t>() == 0) {
    throw refuse("'serial' is missing or not a positive integer");
  }
  const std::uint64_t serial = serial_member->get<std::uint64_t>();
  const std::filesystem::path record_file =
      trust.serial_file.parent_path() / UPDATE_CHANNEL_SERIALS_FILE;
  Json record = channel_serials(record_file, url);
  // Lower-case already (the Updater's constructor made it so).
  const std::string& key = channel;
  std::uint64_t highest = legacy_serial(trust.serial_file, url);
  if (const auto it = record.find(key); it != record.end()) {
    highest = std::max(highest, it->get<std::uint64_t>());
  }
  if (serial < highest) {
    throw refuse("serial " + std::to_string(serial) + " is lower than " + std::to_string(highest) +
                 ", the highest accepted (a replayed manifest)");
  }
  if (serial > highest) {
    record[key] = serial;
    try {
      write_file_atomic(record_file, to_indented_json(record) + "\n", 0600);
    } catch (const FileSystemError& error) {
      // Taken without its serial on record, a later replay of an older one would pass.
      throw refuse(std::string("cannot record its serial: ") + error.what());
    }
    get_logger("quorvin.updater")
        ->info("Signed manifest {} accepted (serial {}, expires {})", url, serial,
               utc_text(expiry));
  }
  return manifest;
}

}  // namespace quorvin
