#pragma once
// The unattended install: the wizard's answers given as options of `quorvin install`.
#include <CLI/CLI.hpp>
#include <istream>
#include <optional>
#include <string>

#include "quorvin/config/config.hpp"

namespace quorvin {

// The answers an administrator's fleet tool passes on the command line. An option that was not
// given is empty (std::nullopt), which is not the same as an empty text.
struct InstallAnswers {
  std::optional<std::string> api_url;
  std::optional<std::string> install_key;
  std::optional<std::string> install_key_file;  // a path, or "-" for standard input
  std::optional<std::string> company_name;
  std::optional<std::string> company_address;
  std::optional<std::string> contact_name;
  std::optional<std::string> contact_email;
  std::optional<std::string> contact_phone;
  std::optional<std::string> proxy_url;  // empty text: no configured proxy
  bool non_interactive = false;
  // Prepare the machine for capture as an image instead of enrolling it (install_for_image).
  bool reset_identity = false;

  // Whether any option was given: the install then runs without its wizard.
  bool unattended() const;
};

// Adds the answer options to the install subcommand; CLI11 fills `answers` while parsing, so
// `answers` must outlive the parse. --install-key and --install-key-file exclude each other.
void add_install_options(CLI::App& install, InstallAnswers& answers);

// The message of the error when --non-interactive leaves the install key unanswered.
extern const char* const MISSING_INSTALL_KEY;

// Puts the given answers into `config`; fields without an option keep their values. The install
// key comes from --install-key, or from the file --install-key-file names (standard input,
// read from `input`, for "-"), without the white space around it. Without a key from either and
// none in `config`, it asks on `prompt_out` and reads one line from `input`, unless
// non_interactive is set, in which case it throws ValueError(MISSING_INSTALL_KEY). Throws
// ValueError for an empty key or API URL, a proxy URL that cannot be used (without echoing it),
// FileSystemError when the key file cannot be read, and RuntimeError when input ends before the
// key. Writes nothing to disk.
void apply_install_answers(const InstallAnswers& answers, QuorvinConfig& config,
                           std::istream& input, std::ostream& prompt_out);

// The install without its wizard: loads config.json (defaults when missing), applies the
// answers, enrols, and only then saves the record and installs the service (on Windows
// replacing a service registered before: install_service). A refused or failed enrolment
// leaves config.json, device_id, the certificates and a registered service as they were.
// Progress lines on standard output, errors on standard error. Returns 0 when enrolment and the
// service both succeeded, 1 otherwise (a service installed that did not start among them: it
// stays installed). With reset_identity it enrols nothing and goes on as install_for_image.
// Throws, before enrolling, what loading the configuration and apply_install_answers throw.
int cmd_install_unattended(const InstallAnswers& answers);

}  // namespace quorvin
