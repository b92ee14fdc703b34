// The unattended install: answer options, their application to the record, enrolment first.
#include "quorvin/cli/install_options.hpp"

#include <filesystem>
#include <iostream>
#include <iterator>

#include "quorvin/agent/enrolment.hpp"
#include "quorvin/cli/cli.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/common/proxy.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/host/system_info.hpp"
#include "quorvin/os/files.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/service/service.hpp"

namespace quorvin {

namespace {

// Cuts white space at both ends only, so " Acme Ltd\n" becomes "Acme Ltd" with its inner space
// kept. Text that is nothing but white space becomes "", which the callers below test to refuse a
// blank answer.
std::string trim_answer(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  // Needs no check for npos: a character other than white space was found above, so the search
  // from the end finds one too. For "  ab\n", first is 2 and last is 3, which gives a length of 2.
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The key from the file the option names, or all of standard input for "-".
std::string read_key_file(const std::string& path, std::istream& input) {
  // Reads to the end of the stream, not just one line, so nothing is left in the input for a later
  // question.
  if (path == "-") {
    return trim_answer(std::string(std::istreambuf_iterator<char>(input), {}));
  }
  return trim_answer(read_file(path));
}

// An option given as empty or blank text clears the stored field, while an option left out keeps
// it. That is why the test is on the optional and not on its text.
void set_if_given(const std::optional<std::string>& answer, std::string& field) {
  if (answer) field = trim_answer(*answer);
}

}  // namespace

const char* const MISSING_INSTALL_KEY =
    "--install-key-file or --install-key is needed with --non-interactive: no install key is "
    "stored";

// Each optional counts as soon as it holds a value, even an empty one: `--proxy-url ''` alone is
// enough to skip the wizard.
bool InstallAnswers::unattended() const {
  return non_interactive || api_url || install_key || install_key_file || company_name ||
         company_address || contact_name || contact_email || contact_phone || proxy_url ||
         reset_identity;
}

void add_install_options(CLI::App& install, InstallAnswers& answers) {
  install.add_option("--api-url", answers.api_url, "The platform's API URL");
  auto* key_file = install.add_option(
      "--install-key-file", answers.install_key_file,
      "Read the install key from this file ('-': standard input); preferred to --install-key");
  auto* key = install.add_option(
      "--install-key", answers.install_key,
      "The install key (visible to every user in the process list: prefer --install-key-file)");
  // The parser refuses a command line with both options, so apply_install_answers never has to
  // choose between two keys given at once.
  key->excludes(key_file);
  install.add_option("--company-name", answers.company_name, "Company name");
  install.add_option("--company-address", answers.company_address, "Company address");
  install.add_option("--contact-name", answers.contact_name, "Primary contact's name");
  install.add_option("--contact-email", answers.contact_email, "Primary contact's email");
  install.add_option("--contact-phone", answers.contact_phone, "Primary contact's phone");
  install.add_option("--proxy-url", answers.proxy_url,
                     "Proxy for the platform and the broker: http://host:port (CONNECT) or "
                     "socks5://host:port, credentials allowed as user:password@ (visible in the "
                     "process list while install runs); '' for none");
  install.add_flag("--non-interactive", answers.non_interactive,
                   "Never prompt: fail when a required answer (the install key) is missing");
  install.add_flag("--reset-identity", answers.reset_identity,
                   "For an image: stop the service, remove the device id, certificate, key and "
                   "fingerprint, save the other settings and register the service to start at "
                   "the next boot; enrols nothing and starts nothing");
  install.footer(
      "Given any of these options, install runs without its wizard: options left out keep the "
      "stored values, it enrols before it saves anything, and it exits with status 1 when "
      "enrolment or the service installation fails.");
}

// Works in the order proxy check, API URL, install key, remaining fields. A missing or empty key
// throws after api_url may have been replaced, so `config` can be partly changed on an exception;
// cmd_install_unattended works on a local copy that is dropped then.
void apply_install_answers(const InstallAnswers& answers, QuorvinConfig& config,
                           std::istream& input, std::ostream& prompt_out) {
  // A proxy that cannot be used is refused before anything changes or is sent.
  if (answers.proxy_url && !trim_answer(*answers.proxy_url).empty()) {
    // Called only for its exception; the parsed result is dropped and the text itself is stored at
    // the end. Blank text skips the check because it means no proxy.
    parse_proxy_url(trim_answer(*answers.proxy_url), "--proxy-url");
  }
  if (answers.api_url) {
    const std::string url = trim_answer(*answers.api_url);
    if (url.empty()) throw ValueError("--api-url is empty");
    config.api_url = url;
  }
  // The default applies only when neither the option nor the record gave a URL. An option given as
  // blank text has already thrown above and does not fall back to it.
  if (config.api_url.empty()) config.api_url = PUBLIC_WEB_URL;

  // Stays unset when the record already holds a key and no key option was given; the stored key is
  // then kept.
  std::optional<std::string> key;
  if (answers.install_key) {
    key = trim_answer(*answers.install_key);
    if (key->empty()) throw ValueError("--install-key is empty");
  } else if (answers.install_key_file) {
    key = read_key_file(*answers.install_key_file, input);
    if (key->empty()) {
      throw ValueError("--install-key-file: no install key in " +
                       (*answers.install_key_file == "-" ? std::string("standard input")
                                                         : *answers.install_key_file));
    }
  } else if (config.install_key.empty()) {
    // Options alone do not rule out a question: with only --company-name on a machine without a
    // stored key, the prompt below still appears. Only --non-interactive turns it into an error.
    if (answers.non_interactive) throw ValueError(MISSING_INSTALL_KEY);
    prompt_out << "  Install key (from Orlimo admin): " << std::flush;
    std::string line;
    // Fails only when the input ends before any character is read; a last line without a line
    // break is still accepted. An empty line passes here and is refused after trimming.
    if (!std::getline(input, line)) {
      prompt_out << "\n";
      throw RuntimeError("standard input ended before the setup was complete");
    }
    key = trim_answer(line);
    if (key->empty()) throw ValueError("no install key given");
  }
  if (key) config.install_key = *key;

  set_if_given(answers.company_name, config.company_name);
  set_if_given(answers.company_address, config.company_address);
  set_if_given(answers.contact_name, config.contact_name);
  set_if_given(answers.contact_email, config.contact_email);
  set_if_given(answers.contact_phone, config.contact_phone);
  if (answers.proxy_url) config.proxy_url = trim_answer(*answers.proxy_url);
}

// Nothing reaches the disk through this function until enrol has returned true. The answers are
// applied first, so a bad option throws before anything is sent.
int cmd_install_unattended(const InstallAnswers& answers) {
  std::error_code error;
  QuorvinConfig config =
      std::filesystem::exists(config_file(), error) ? QuorvinConfig::load() : QuorvinConfig();
  apply_install_answers(answers, config, std::cin, std::cout);
  // Returns before a device id is looked up or made, so none is put into the record here. The
  // install key is still required, because the answers were applied above.
  if (answers.reset_identity) return install_for_image(config);
  // The identifier goes to disk with the record, after a successful enrolment only.
  if (config.device_id.empty()) config.device_id = stored_device_id();
  // Last choice, after the record's own id and the stored one, so that running install again keeps
  // an existing device id.
  if (config.device_id.empty()) config.device_id = new_uuid4();

  std::cout << "  Registering with Orlimo platform..." << std::endl;
  set_configured_proxy_url(config.proxy_url);  // enrolment goes through the proxy given
  const bool enrolled = enrol(config, [] { return collect_system_info(); });
  if (!enrolled) {
    // Enrolment stores nothing when it fails, and nothing was saved before it.
    std::cout << "  ✗ Registration failed: the configuration was left as it was\n" << std::flush;
    return 1;
  }
  // Saved before the service is installed: if that step fails, the record and its device id stay
  // on disk for the next run.
  config.save();
  std::cout << "  ✓ Registration successful\n";
  std::cout << "  Configuration saved to " << config_file().string() << "\n";
  std::cout << "  Device ID: " << config.device_id << "\n\n";

  std::cout << "  Installing as system service..." << std::endl;
  const ServiceInstall service = install_service();
  // False also when the service was installed but did not start; `installed` tells the two cases
  // apart for the message, and both return 1.
  if (!service) {
    std::cout << (service.installed ? service_not_started_lines()
                                    : std::string("  ✗ Service installation failed\n"))
              << std::flush;
    return 1;
  }
  std::cout << "  ✓ Service installed and started\n" << std::flush;
  return 0;
}

}  // namespace quorvin
