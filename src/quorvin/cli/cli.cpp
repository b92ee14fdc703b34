// The quorvin command line: dispatch, wizard, banner and status report.
#include "quorvin/cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "quorvin/agent/agent.hpp"
#include "quorvin/cli/doctor.hpp"
#include "quorvin/cli/install_options.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/common/logging.hpp"
#include "quorvin/common/utc_time.hpp"
#include "quorvin/config/config.hpp"
#include "quorvin/config/paths.hpp"
#include "quorvin/identity/attempt_record.hpp"
#include "quorvin/identity/lifecycle.hpp"
#include "quorvin/identity/renewal.hpp"
#include "quorvin/os/platform.hpp"
#include "quorvin/os/process.hpp"
#include "quorvin/os/service_host.hpp"
#include "quorvin/service/service.hpp"

namespace quorvin {

namespace {

// The clock's duration is cast down to whole seconds, the unit of a certificate's not_after, so
// the two status reports can hand it straight to days_left.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Written by hand, and printed by cli_main ahead of the message for a command line that does not
// parse. A subcommand added in cli_main has to be added to this list as well.
constexpr const char* kUsage =
    "usage: quorvin [-h] [--version] {install,uninstall,run,status,doctor,reset-identity} ...";

// Precondition: content is at most 50 bytes. The padding is 50 minus the byte count in unsigned
// arithmetic, so a longer row would wrap round to a huge count and the string constructor would
// throw. The row "Orlimo Platform" with its nine leading spaces has 24 bytes and gets 26 spaces
// after it.
std::string box_row(const std::string& content) {
  // Every row is 50 columns wide inside; content is ASCII here.
  return "  ║" + content + std::string(50 - content.size(), ' ') + "║\n";
}

// Two borders and nine rows make the eleven lines that cli.hpp promises, so a row added or dropped
// here changes that count. Each line brings its own line break, and the bottom border's is the
// trailing one.
std::string make_banner() {
  std::string border;
  // The border character takes several bytes in UTF-8, so it is appended as a string fifty times;
  // the fill constructor that box_row uses repeats a single char.
  for (int i = 0; i < 50; ++i) border += "═";
  std::string text = "\n";
  text += "  ╔" + border + "╗\n";
  // Raw strings keep the drawing's backslashes as they are, so every character typed counts
  // towards the 50 columns.
  text += box_row(R"(           ____       ___)");
  text += box_row(R"(          / __ \_____/ (_)___ ___  ____)");
  text += box_row(R"(         / / / / ___/ / / __ `__ \/ __ \)");
  text += box_row(R"(        / /_/ / /  / / / / / / / / /_/ /)");
  text += box_row(R"(        \____/_/  /_/_/_/ /_/ /_/\____/)");
  text += box_row("");
  text += box_row("");
  text += box_row("         QUORVIN IT MONITORING AGENT");
  text += box_row("         Orlimo Platform");
  text += "  ╚" + border + "╝\n";
  return text;
}

// The error_code overload turns a missing or unreachable path into false instead of an exception,
// so a status report goes on and shows the certificates as missing.
bool regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// All three certificate paths set and each naming a regular file (links followed).
bool certificates_on_disk(const QuorvinConfig& config) {
  for (const std::string* path :
       {&config.mqtt_cert_path, &config.mqtt_key_path, &config.mqtt_ca_path}) {
    if (path->empty() || !regular_file(*path)) return false;
  }
  return true;
}

std::string or_not_set(const std::string& value) { return value.empty() ? "not set" : value; }

// Looks the key up with find, so a pending update that lacks it shows as "?" instead of failing
// the report. Callers check first that the value is an object.
std::string member_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return "?";
  return text_of(*it);
}

// Once a first non-blank character is found, a last one must exist too, so only the first search
// needs the npos check. "  a b " gives first 2 and last 4, hence substr(2, 3), "a b". Text of
// nothing but blanks becomes empty, which the wizard's questions treat as no answer.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// One answer from standard input, trimmed. Input that ends before an answer stops the setup.
std::string ask(const std::string& prompt) {
  std::cout << prompt << std::flush;
  std::string line;
  // getline fails only when it could read nothing at all: a last line without a line break still
  // counts as an answer. The exception passes through interactive_setup before its save(), and
  // cli_main reports it with status 1.
  if (!std::getline(std::cin, line)) {
    std::cout << "\n";
    throw RuntimeError("standard input ended before the setup was complete");
  }
  return trim(line);
}

// Asks with the stored value in brackets; an empty answer keeps the field.
void ask_field(const std::string& label, std::string& field) {
  const std::string answer = ask("  " + label + " [" + field + "]: ");
  if (!answer.empty()) field = answer;
}

// A service has no console, and a program that NSSM runs has one that nobody sees: their records
// go to a file in the data folder, which uninstalling leaves in place. When the file cannot be
// made the agent still runs, unlogged.
void log_to_service_file() {
  try {
    log_to_file(data_dir() / "logs" / "quorvin.log");
  } catch (const std::exception& error) {
    std::cerr << "Could not open the log file: " << error.what() << "\n";
  }
}

}  // namespace

// Built while the program's statics are initialised. Static initialisers in other source files
// must not read it, as their order relative to this one is not fixed.
const std::string BANNER = make_banner();

// Works on a copy in memory: stored values serve as the defaults, each answer overwrites its
// field, and one save() after the last question writes them together. An interrupted wizard
// therefore never reaches that save.
QuorvinConfig interactive_setup() {
  std::cout << BANNER << "\n";
  std::cout << "  Welcome to the Quorvin Agent setup.\n\n";
  std::cout << "  This wizard will configure the agent and register it with the\n";
  std::cout << "  Orlimo platform.\n\n";

  // With an error_code, a check that itself fails counts as "no configuration" and the wizard
  // begins with default values. An exception from load() is not caught here and ends the command.
  std::error_code error;
  QuorvinConfig config =
      std::filesystem::exists(config_file(), error) ? QuorvinConfig::load() : QuorvinConfig();
  // Comes before save(), so the id written to the configuration is the one shown at the end.
  config.ensure_device_id();

  // The stored address takes precedence over the built-in one, and whichever is offered is also
  // stored on an empty answer, so api_url does not stay empty.
  const std::string default_url = config.api_url.empty() ? PUBLIC_WEB_URL : config.api_url;
  const std::string url = ask("  Platform API URL [" + default_url + "]: ");
  config.api_url = url.empty() ? default_url : url;
  // Unlike the other questions, this one does not show whether a value is stored; an empty answer
  // leaves the stored key in place.
  const std::string key = ask("  Install key (from Orlimo admin): ");
  if (!key.empty()) config.install_key = key;

  std::cout << "\n  --- Company Information ---\n\n";
  ask_field("Company name", config.company_name);
  ask_field("Company address", config.company_address);

  std::cout << "\n  --- Primary Contact ---\n\n";
  ask_field("Contact name", config.contact_name);
  ask_field("Contact email", config.contact_email);
  ask_field("Contact phone", config.contact_phone);

  config.save();
  std::cout << "\n  Configuration saved to " << config_file().string() << "\n";
  std::cout << "  Device ID: " << config.device_id << "\n\n";
  return config;
}

// The path must stay the same as the one log_to_service_file opens, or the hint would send the
// reader to the wrong log. The advice uses sc, the Windows service control command.
std::string service_not_started_lines() {
  return "  ✗ Service installed but it did not start\n"
         "  Its log: " +
         (data_dir() / "logs" / "quorvin.log").string() +
         "\n"
         "  Mend the cause, then start it: sc start " +
         SERVICE_NAME + "\n";
}

int cmd_install() {
  QuorvinConfig config = interactive_setup();
  std::cout << "  Registering with Orlimo platform..." << std::endl;
  // As the install command is documented: the agent object is built (its MQTT session
  // unconnected, which warns when no endpoint is on record yet) and enrols.
  bool enrolled = false;
  {
    // The inner block destroys this agent before install_service runs, so the setup process no
    // longer holds one when the service starts its own.
    QuorvinAgent agent(config);
    enrolled = agent.register_();
  }
  // A failed enrolment is only reported: the service is installed all the same, and the agent is
  // left to retry when it starts.
  std::cout << (enrolled ? "  ✓ Registration successful\n\n"
                         : "  ✗ Registration failed (agent will retry on startup)\n\n");
  std::cout << "  Installing as system service..." << std::endl;
  const ServiceInstall service = install_service();
  // Three outcomes: the result as a whole is true for a service that was installed and started,
  // installed alone marks one that did not start, and the rest is a failed installation.
  if (service) {
    std::cout << "  ✓ Service installed and started\n\n";
    std::cout << "  Quorvin Agent is now running as a background service.\n";
    const std::string platform = platform_id();
    if (platform == "darwin") {
      std::cout << "  View logs: tail -f " << MACOS_STDERR_LOG << "\n";
    } else if (platform == "win32") {
      std::cout << "  Manage: services.msc → Orlimo Quorvin Agent\n";
    } else if (platform == "linux") {
      std::cout << "  View logs: journalctl -u " << SERVICE_NAME << " -f\n";
    }
  } else if (service.installed) {
    std::cout << service_not_started_lines();
  } else {
    std::cout << "  ✗ Service installation failed\n";
    std::cout << "  You can run the agent manually: quorvin run\n";
  }
  // A console window opened just for this program closes when it exits, so the result stays
  // readable until Enter. Input that has ended lets the program go on as well.
  if (platform_id() == "win32") {
    std::cout << "\n  Press Enter to close this window..." << std::flush;
    std::string ignored;
    std::getline(std::cin, ignored);
  }
  std::cout << std::flush;
  // Status 1 tells a calling script that the service is in place but not running.
  return service.installed && !service.started ? 1 : 0;
}

void cmd_uninstall() {
  std::cout << "  Uninstalling Quorvin Agent service..." << std::endl;
  std::cout << (uninstall_service() ? "  ✓ Service removed\n" : "  ✗ Uninstall failed\n")
            << std::flush;
}

void cmd_status() {
  const QuorvinConfig config = QuorvinConfig::load();
  // The report is collected here and written in one go at the end, so an exception halfway leaves
  // no partial report on standard output.
  std::ostringstream out;
  out << BANNER << "\n";
  out << "  Version:    " << AGENT_VERSION << "\n";
  out << "  Device ID:  " << or_not_set(config.device_id) << "\n";
  out << "  API URL:    " << config.api_url << "\n";
  out << "  MQTT:       "
      << (config.mqtt_endpoint.empty() ? "(not provisioned — run register first)"
                                       : config.mqtt_endpoint)
      << ":" << config.mqtt_port << "\n";
  out << "  MQTT certs: " << (certificates_on_disk(config) ? "on disk" : "missing") << "\n";
  // The line is left out when no certificate is on record. not_after counts seconds since the Unix
  // epoch and is wrapped as a time point for utc_text: 86400 would stand for the start of 2
  // January 1970.
  if (const auto certificate = identity::certificate_on_record(config)) {
    out << "  Certificate: valid until "
        << utc_text(std::chrono::sys_seconds{std::chrono::seconds{certificate->not_after}}) << " ("
        << identity::days_left(*certificate, unix_now()) << " days left)\n";
  }
  out << "  Company:    " << or_not_set(config.company_name) << "\n";
  out << "  Contact:    " << or_not_set(config.contact_name) << " <"
      << or_not_set(config.contact_email) << ">\n";
  out << "  Config:     " << config_file().string() << "\n";
  std::error_code error;
  out << "  Config exists: " << (std::filesystem::exists(config_file(), error) ? "True" : "False")
      << "\n";
  out << "  Update channel: " << config.update_channel << "\n";
  out << "  Auto-update:    " << (config.auto_update_enabled ? "enabled" : "disabled") << "\n";
  out << "  Check interval: " << config.update_check_interval_minutes << " minutes\n";
  // Null, an empty object and any other kind of JSON value all mean that nothing is staged.
  if (config.pending_update.is_object() && !config.pending_update.empty()) {
    out << "  Pending update: " << member_text(config.pending_update, "version") << " (staged at "
        << member_text(config.pending_update, "staged_at") << ")\n";
  }
  std::cout << out.str() << std::flush;
}

// The facts of cmd_status for programs, on a single line. Every top-level key is present in every
// report, with null where there is nothing to tell, and the ordered type keeps them in the order
// of assignment. Unset texts stay empty strings here, without the "not set" of the text report.
void cmd_status_json() {
  const QuorvinConfig config = QuorvinConfig::load();
  std::error_code error;
  nlohmann::ordered_json facts;
  facts["version"] = AGENT_VERSION;
  facts["device_id"] = config.device_id;
  facts["api_url"] = config.api_url;
  facts["mqtt_endpoint"] = config.mqtt_endpoint;
  facts["mqtt_port"] = config.mqtt_port;
  facts["mqtt_certs_on_disk"] = certificates_on_disk(config);
  // Set to null first, so the keys exist and hold their place even without a certificate; the
  // assignments below only replace the values.
  facts["certificate_not_after"] = nullptr;
  facts["certificate_days_left"] = nullptr;
  if (const auto certificate = identity::certificate_on_record(config)) {
    facts["certificate_not_after"] =
        utc_text(std::chrono::sys_seconds{std::chrono::seconds{certificate->not_after}});
    facts["certificate_days_left"] = identity::days_left(*certificate, unix_now());
  }
  facts["certificate_last_attempt"] = nullptr;
  // Only the attempt record is guarded. A configuration that cannot be loaded has already thrown
  // above, with nothing printed, and ends in cli_main with status 1.
  try {
    if (const auto last = identity::load_attempt_record()) {
      facts["certificate_last_attempt"] = identity::attempt_record_json(*last);
    }
  } catch (const std::exception&) {
    // A record that does not load shows as none: status reports, it does not judge.
  }
  facts["company_name"] = config.company_name;
  facts["contact_name"] = config.contact_name;
  facts["contact_email"] = config.contact_email;
  facts["config_path"] = config_file().string();
  facts["config_exists"] = std::filesystem::exists(config_file(), error);
  facts["update_channel"] = config.update_channel;
  facts["auto_update_enabled"] = config.auto_update_enabled;
  facts["update_check_interval_minutes"] = config.update_check_interval_minutes;
  facts["pending_update"] = nullptr;
  // Passes on two members of the stored record and leaves out the rest, such as the staged file's
  // path. A missing member appears as the text "?", not as null.
  if (config.pending_update.is_object() && !config.pending_update.empty()) {
    nlohmann::ordered_json pending;
    pending["version"] = member_text(config.pending_update, "version");
    pending["staged_at"] = member_text(config.pending_update, "staged_at");
    facts["pending_update"] = pending;
  }
  // Texts from the configuration may hold any bytes: replaced, never a failed dump.
  std::cout << facts.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n"
            << std::flush;
}

// Declares the subcommands, parses, then runs one of them. Status 2 means the command line was
// wrong and 1 that a command threw; otherwise the command's own result is returned.
int cli_main(int argc, char** argv) {
  // `run` starts itself again with these after swapping in an update.
  set_program_arguments(argc, argv);
  CLI::App app{"Orlimo Quorvin IT Monitoring Agent", "quorvin"};
  app.set_version_flag("--version", std::string("Quorvin Agent ") + AGENT_VERSION);
  auto* install = app.add_subcommand("install", "Interactive setup + install as system service");
  InstallAnswers answers;
  add_install_options(*install, answers);
  auto* uninstall = app.add_subcommand("uninstall", "Remove the system service");
  auto* run = app.add_subcommand("run", "Run agent in foreground");
  auto* status = app.add_subcommand("status", "Show agent status");
  // The parser keeps a reference to this flag and fills it during parse, so it must outlive that
  // call and means nothing before it.
  bool status_json = false;
  status->add_flag("--json", status_json, "The status report's facts as one JSON object");
  auto* doctor = app.add_subcommand(
      "doctor", "Check configuration, enrolment, connectivity, clock and service");
  auto* reset_identity = app.add_subcommand(
      "reset-identity",
      "Remove the device id, certificate, key and fingerprint (before capturing an image)");
  // At most one subcommand, and none is allowed: a bare `quorvin` passes the parse and ends up in
  // the installation below.
  app.require_subcommand(0, 1);

  // The help and version requests are exceptions derived from ParseError, so their handlers must
  // come first. Behind the general one, `--help` would print a usage error and return 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    std::cerr << kUsage << "\nquorvin: error: " << e.what() << "\n";
    return 2;
  }

  try {
    // Dereferencing a subcommand pointer asks whether it was given on the command line, not
    // whether the pointer is set.
    if (*status) {
      status_json ? cmd_status_json() : cmd_status();
      return 0;
    }
    if (*doctor) return cmd_doctor(std::cout);
    if (*reset_identity) return cmd_reset_identity(std::cout);
    if (*run) {
      return run_under_service_manager([](bool as_service) {
        // Done before cmd_run, so that the agent's records go to the file from its start. A run in
        // a terminal whose standard error somebody reads opens no file.
        if (as_service || !standard_error_is_read()) log_to_service_file();
        return cmd_run();
      });
    }
    if (*uninstall) {
      cmd_uninstall();
      return 0;
    }
    (void)install;
    // The other five subcommands have returned by now, so this point is reached by `install` and
    // by a command line without a subcommand. The answers given as options decide between the
    // unattended installation and the wizard.
    if (answers.unattended()) return cmd_install_unattended(answers);
    return cmd_install();
  } catch (const std::exception& e) {
    std::cerr << "quorvin: error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace quorvin
