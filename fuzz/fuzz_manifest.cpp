// A release manifest (any JSON) through select_artifact and decide_update, for each platform
// key and a few running versions. Checks: only the documented errors (ValueError, KeyError);
// a selected artefact is the manifest's entry, unchanged, with url, sha256 and size_bytes; a
// decision targets the manifest's latest, carries the same artefact, and its action agrees
// with the order of the versions.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "quorvin/common/errors.hpp"
#include "quorvin/update/updater.hpp"

namespace quorvin::fuzz {
namespace {

// Every input is tried with each pairing of these keys and running versions, 5 * 3 = 15 checks.
const char* const kKeys[] = {"linux", "windows", "macos_bin", "macos_pkg", "plan9"};
const char* const kRunning[] = {"0.2.1", "1.0.0-rc.1", "not-a-version"};

// Selects the artefact first, then uses that outcome to judge the decision. A decision needs a
// successful selection, but decide_update may still refuse a manifest whose artefact was selected.
void check_manifest(const Json& manifest, const std::string& key, const std::string& running,
                    bool auto_update) {
  Json artifact;
  bool selected = false;
  try {
    artifact = select_artifact(manifest, key);
    // Reached only when select_artifact returns. A documented error leaves it false and the check
    // goes on, so that decide_update is also tried on the refused manifest.
    selected = true;
  } catch (const ValueError&) {
  } catch (const KeyError&) {
  } catch (...) {
    violated("select_artifact threw an undocumented error");
  }
  if (selected) {
    check(manifest.is_object() && manifest.contains("artifacts") &&
              manifest["artifacts"].is_object() && manifest["artifacts"].contains(key),
          "an artefact selected from a manifest that has none for the key");
    check(artifact == manifest["artifacts"][key], "the selected artefact was changed");
    for (const char* field : {"url", "sha256", "size_bytes"}) {
      check(artifact.contains(field), "a selected artefact lacks a required field");
    }
  }

  try {
    const UpdateDecision decision = decide_update(manifest, running, auto_update, key);
    // Reached only when decide_update returned, so a failed selection here means the two functions
    // disagree about the manifest.
    check(selected, "a decision for a manifest whose artefact cannot be selected");
    check(decision.artifact() == artifact, "the decision's artefact is not the selected one");
    check(manifest["latest"].is_string() && decision.target() == manifest["latest"],
          "the decision does not target the manifest's latest");
    check(decision.running() == running, "the decision's running version was changed");
    // Positive when the target is newer than the running version, negative when it is older, 0
    // when they rank equal.
    const int order = compare_versions(decision.target(), running);
    switch (decision.action()) {
      case UpdateAction::UPDATE:
        check(order > 0 && auto_update, "UPDATE without a newer version and auto-update");
        break;
      case UpdateAction::DOWNGRADE:
        check(order < 0, "DOWNGRADE to a version that is not older");
        break;
      case UpdateAction::FORCED:
        // Judged by the minimum alone, not by the target's order: a minimum of 0.3.0 permits
        // FORCED for a running 0.2.1.
        check(manifest.contains("minimum_supported") &&
                  compare_versions(manifest["minimum_supported"].get<std::string>(), running) > 0,
              "FORCED while the running version is supported");
        break;
      case UpdateAction::NOOP:
        // Fails only for a newer target with auto-update on; an equal or older target, or
        // auto-update off, permits NOOP.
        check(order == 0 || !auto_update || order < 0, "NOOP although an update is due");
        break;
    }
  } catch (const ValueError&) {
  } catch (const KeyError&) {
  } catch (...) {
    violated("decide_update threw an undocumented error");
  }
}

}  // namespace
}  // namespace quorvin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvin::fuzz;
  quorvin::Json manifest;
  // Bytes that do not parse as JSON end the run without a finding.
  if (!parse_input(as_text(data, size), manifest)) return 0;
  for (const char* key : kKeys) {
    for (const char* running : kRunning) {
      // The input's length picks the auto-update setting, so the same bytes always repeat the same
      // checks: 120 bytes turn it on, 121 turn it off.
      check_manifest(manifest, key, running, size % 2 == 0);
    }
  }
  return 0;
}
