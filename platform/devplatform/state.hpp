#pragma once
// Where the development platform keeps everything, all below one state folder (mode 0700):
//   ca/ca.pem, ca/ca.key                 the local CA (key 0600)
//   ca/update_signing.key                the Ed25519 key that signs manifests (0600)
//   ca/crl.pem                           the revocation list the broker is given, rewritten
//                                        at every start and every revocation
//   update_signing_key.pem               its public key, for agents to pin
//   install_key                          the install key devices must send (0600); read at
//                                        every enrolment, so rewriting it takes effect at once
//   server/server.pem, server/server.key broker and HTTPS certificate, remade at every start
//   console/console.pem, console.key     the console's client certificate (CN orlimo:console)
//   devices/<device id>.json             one record per enrolled device
//   certificates/<serial>.json           one record per device certificate ever issued
//   broker/mosquitto.conf, broker/acl    the broker's configuration, rewritten at every start
//   broker/mosquitto.log                 the broker's log
//   releases/<channel>/<version>/<key>   artefacts offered in the manifests
//   releases/<channel>/manifest.json     optional: a manifest signed by hand, served as it is,
//                                        with manifest.json.sig beside it
//   run/platform.json                    written once the platform is ready; removed at stop
#include <filesystem>
#include <string>

namespace orlimo::devplatform {

// The console's certificate identity. The colon keeps it out of reach of device ids.
inline constexpr const char* kConsoleIdentity = "orlimo:console";

struct StateLayout {
  std::filesystem::path root;

  std::filesystem::path ca_dir() const { return root / "ca"; }
  std::filesystem::path ca_cert() const { return root / "ca" / "ca.pem"; }
  std::filesystem::path crl() const { return root / "ca" / "crl.pem"; }
  std::filesystem::path update_key() const { return root / "ca" / "update_signing.key"; }
  std::filesystem::path update_public_key() const { return root / "update_signing_key.pem"; }
  std::filesystem::path install_key() const { return root / "install_key"; }
  std::filesystem::path server_cert() const { return root / "server" / "server.pem"; }
  std::filesystem::path server_key() const { return root / "server" / "server.key"; }
  std::filesystem::path console_cert() const { return root / "console" / "console.pem"; }
  std::filesystem::path console_key() const { return root / "console" / "console.key"; }
  std::filesystem::path devices_dir() const { return root / "devices"; }
  std::filesystem::path certificates_dir() const { return root / "certificates"; }
  std::filesystem::path broker_dir() const { return root / "broker"; }
  std::filesystem::path releases_dir() const { return root / "releases"; }
  std::filesystem::path run_info() const { return root / "run" / "platform.json"; }
};

// The install key on record, without surrounding white space. Throws when it cannot be read.
std::string read_install_key(const StateLayout& state);

// Stores the install key (0600).
void write_install_key(const StateLayout& state, const std::string& key);

// A random key of 32 hexadecimal digits.
std::string random_hex(std::size_t bytes);

}  // namespace orlimo::devplatform
