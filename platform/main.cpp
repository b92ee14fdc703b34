// orlimo-devplatform: a local stand-in for the Orlimo platform, for development, the demo and
// the end-to-end tests.
//
//   orlimo-devplatform serve --state DIR [--listen ADDR] [--api-port N] [--mqtt-port N]
//                            [--install-key KEY] [--hostname NAME] [--mosquitto PROGRAM]
//                            [--manifest-validity SECONDS] [--certificate-lifetime SECONDS]
//                            [--artifact-bytes-per-second N]
//   orlimo-devplatform sign --state DIR FILE [--validity SECONDS] [--serial N]
//   orlimo-devplatform console --state DIR [--host H] [--port N] send DEVICE ping|reboot
//   orlimo-devplatform console --state DIR send DEVICE update VERSION [--manifest-url URL]
//   orlimo-devplatform console --state DIR send DEVICE config JSON   (all with [--id ID])
//   orlimo-devplatform console --state DIR revoke DEVICE
//   orlimo-devplatform console --state DIR watch [DEVICE] [--count N] [--timeout S]
//                                                [--type TYPE] [--compact]
#include <CLI/CLI.hpp>
#include <iostream>

#include "devplatform/console.hpp"
#include "devplatform/serve.hpp"
#include "devplatform/signing.hpp"
#include "devplatform/state.hpp"

using namespace orlimo::devplatform;

// CLI11 writes each option into a local variable, and after the parse the chosen subcommand runs
// with those values. The exit code is the command's own result, 0 after signing, 2 for an
// invalid_argument and 1 for other standard exceptions.
int main(int argc, char** argv) {
  CLI::App app{"Local development platform: enrolment, broker, manifests and a console"};
  // Exactly one of serve, sign and console must be given, so the code after the parse can take
  // console as what remains once the other two are ruled out.
  app.require_subcommand(1);

  // capture_default_str copies a variable's present value into the help text, so the defaults must
  // be in place before the options are added.
  ServeOptions serve_options;
  std::string install_key;
  auto* serve_cmd = app.add_subcommand("serve", "Run the platform in the foreground");
  serve_cmd->add_option("--state", serve_options.state, "State folder (created on first use)")
      ->required();
  serve_cmd->add_option("--listen", serve_options.listen, "Address to listen on")
      ->capture_default_str();
  // 0 is allowed here but not for --mqtt-port, whose range starts at 1.
  serve_cmd->add_option("--api-port", serve_options.api_port, "HTTPS port (0: any free port)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--mqtt-port", serve_options.mqtt_port, "MQTT over TLS port")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  auto* key_option = serve_cmd->add_option(
      "--install-key", install_key, "Install key devices must send (kept in STATE/install_key)");
  serve_cmd
      ->add_option("--hostname", serve_options.hostname,
                   "Host name devices use for the broker and the HTTPS server")
      ->capture_default_str();
  serve_cmd->add_option("--mosquitto", serve_options.mosquitto, "The broker program")
      ->capture_default_str();
  // CLI11 fills a plain count of seconds, which starts from the default and becomes a chrono
  // duration again after the parse. The upper limit is ten years of 365 days, 315,360,000 seconds.
  long long manifest_validity = serve_options.manifest_validity.count();
  serve_cmd
      ->add_option("--manifest-validity", manifest_validity,
                   "Seconds from signing to the `expires` of served manifests")
      ->capture_default_str()
      ->check(CLI::Range(1LL, 10LL * 365 * 24 * 3600));
  serve_cmd
      ->add_option("--artifact-bytes-per-second", serve_options.artifact_bytes_per_second,
                   "For tests of a slow download host: send artefacts at about this rate "
                   "(0: no limit)")
      ->capture_default_str();

  // The lower limit of ten seconds is the lifetime the expiry test runs with; the upper one, 3650
  // days, is the same 315,360,000 seconds as for manifests.
  long long certificate_lifetime = serve_options.certificate_lifetime.count();
  serve_cmd
      ->add_option("--certificate-lifetime", certificate_lifetime,
                   "Seconds from issue to expiry of the device certificates issued")
      ->capture_default_str()
      ->check(CLI::Range(10LL, 3650LL * 24 * 3600));

  std::string sign_state, sign_file;
  long long sign_validity = kDefaultManifestValidity.count();
  // 0 stands for "no serial given". PositiveNumber turns down a 0 typed by the user, so the two
  // cannot be confused.
  std::uint64_t sign_serial = 0;
  auto* sign_cmd = app.add_subcommand(
      "sign",
      "Sign a manifest by hand with the platform's update key: sets its expires and "
      "serial and writes FILE.sig");
  sign_cmd->add_option("--state", sign_state, "The platform's state folder")->required();
  sign_cmd->add_option("file", sign_file, "The manifest.json to sign")->required();
  sign_cmd->add_option("--validity", sign_validity, "Seconds until it expires")
      ->capture_default_str()
      ->check(CLI::Range(1LL, 10LL * 365 * 24 * 3600));
  sign_cmd->add_option("--serial", sign_serial, "Serial (default: the current Unix time)")
      ->check(CLI::PositiveNumber);

  std::string console_state;
  // Both stay empty unless given, so console_connection can tell a missing host or port from a
  // chosen one.
  std::optional<std::string> host;
  std::optional<int> port;
  auto* console_cmd = app.add_subcommand("console", "Send commands to devices, watch them");
  // A nested command is required as well. The three of them share the --state, --host and --port
  // options of console.
  console_cmd->require_subcommand(1);
  console_cmd->add_option("--state", console_state, "The platform's state folder")->required();
  console_cmd->add_option("--host", host, "Broker host (default: from STATE/run/platform.json)");
  console_cmd->add_option("--port", port, "Broker port (default: from STATE/run/platform.json)");

  std::string device, kind, command_id;
  std::optional<std::string> argument, manifest_url;
  auto* send_cmd = console_cmd->add_subcommand("send", "Send a command to a device");
  send_cmd->add_option("device", device, "Device id")->required();
  send_cmd->add_option("command", kind, "ping, reboot, update or config")->required();
  send_cmd->add_option("argument", argument, "VERSION for update, a JSON patch for config");
  send_cmd->add_option("--manifest-url", manifest_url, "Manifest URL for update");
  send_cmd->add_option("--id", command_id, "Command id (default: a random one)");

  std::string revoke_device;
  auto* revoke_cmd = console_cmd->add_subcommand(
      "revoke",
      "Revoke every certificate of a device; the broker restarts and refuses them (the device "
      "may enrol again with the install key)");
  revoke_cmd->add_option("device", revoke_device, "Device id")->required();

  WatchOptions watch_options;
  auto* watch_cmd = console_cmd->add_subcommand("watch", "Print what devices publish");
  watch_cmd->add_option("device", watch_options.device, "Only this device");
  watch_cmd->add_option("--count", watch_options.count, "Exit after N messages")
      ->check(CLI::NonNegativeNumber);
  watch_cmd->add_option("--timeout", watch_options.timeout_seconds, "Exit after S seconds")
      ->check(CLI::NonNegativeNumber);
  watch_cmd->add_option("--type", watch_options.type,
                        "Only messages of this type or event type (PONG, COMMAND_RESULT, ...)");
  watch_cmd->add_flag("--compact", watch_options.compact, "One line per message");

  // On a parse error or --help the macro prints its text and returns from main, so nothing below
  // runs with half-filled options.
  CLI11_PARSE(app, argc, argv);

  try {
    if (serve_cmd->parsed()) {
      // Handed over only if the option was on the command line, which keeps an absent option
      // distinct from an empty key.
      if (key_option->count() > 0) serve_options.install_key = install_key;
      serve_options.manifest_validity = std::chrono::seconds(manifest_validity);
      serve_options.certificate_lifetime = std::chrono::seconds(certificate_lifetime);
      return serve(serve_options);
    }
    if (sign_cmd->parsed()) {
      const StateLayout state{sign_state};
      // Checked before load_or_create is called, so signing by hand in a folder without the
      // platform's key ends with an error and exit code 1 instead of going on to the signer.
      if (!std::filesystem::exists(state.update_key())) {
        throw std::runtime_error("no update signing key in " + state.update_key().string() +
                                 " (start the platform once)");
      }
      const UpdateSigner signer =
          UpdateSigner::load_or_create(state.update_key(), state.update_public_key());
      sign_manifest_file(signer, sign_file, std::chrono::seconds(sign_validity), sign_serial);
      std::cout << "Signed " << sign_file << "; signature in " << sign_file << ".sig\n";
      return 0;
    }
    // Only console gets this far. revoke comes before console_connection because it works from the
    // state folder alone; --host and --port have no effect on it.
    const StateLayout state{console_state};
    if (revoke_cmd->parsed()) return revoke(state, revoke_device, std::cout);
    const ConsoleConnection connection = console_connection(state, host, port);
    if (send_cmd->parsed()) {
      // Eight bytes give 16 digits, so a made-up id is 20 characters long with its prefix.
      if (command_id.empty()) command_id = "cmd-" + random_hex(8);
      const auto message = make_command(kind, argument, manifest_url, command_id);
      return send_command(connection, device, message, std::cout);
    }
    // A nested command that is neither revoke nor send can only be watch.
    return watch(connection, watch_options, std::cout);
  } catch (const std::invalid_argument& e) {
    // invalid_argument derives from std::exception, so this handler must stand first; otherwise
    // these errors would end with exit code 1.
    std::cerr << "orlimo-devplatform: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "orlimo-devplatform: " << e.what() << "\n";
    return 1;
  }
}
