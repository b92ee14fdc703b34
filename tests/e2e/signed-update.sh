#!/usr/bin/env bash
# End to end, signed-update: the agent pins the platform's update key; a manifest signed by hand
# and then tampered with is refused (failure result, UPDATE_FAILED, the old version runs on); the
# genuine signed manifest goes through.
#
# usage: tests/e2e/signed-update.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

signed_update() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  qv_check [ -f "$QV_STATE/update_signing_key.pem" ] -- "the platform published its update key"
  qv_check [ "$(stat -c %a "$QV_STATE/ca/update_signing.key")" = 600 ] -- "the signing key's mode"
  step "enrol and connect; the sandbox pins the platform's update key"
  enrol_and_connect 5 60
  qv_check cmp -s "$QV_DATA/update_signing_key.pem" "$QV_STATE/update_signing_key.pem" -- \
    "the agent's pinned key is the platform's"

  step "a manifest signed by hand (scripts/platform sign), then tampered with"
  # On a channel of its own, pushed by URL: the periodic check on stable finds nothing.
  qv_publish_release signed "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  local manifest=$QV_STATE/releases/signed/manifest.json
  local base="https://localhost:$QV_API_PORT/downloads/quorvin/signed"
  jq -n --arg v "$NEXT_VERSION" --arg url "$base/$NEXT_VERSION/quorvin-$NEXT_VERSION-linux" \
    --arg sha "$(sha256sum "$QV_QUORVIN_NEXT" | cut -d' ' -f1)" \
    --argjson size "$(stat -c %s "$QV_QUORVIN_NEXT")" \
    '{channel: "signed", latest: $v, artifacts: {linux: {url: $url, sha256: $sha, size_bytes: $size}}}' >"$manifest"
  DEVPLATFORM_BIN=$QV_DEVPLATFORM "$QV_ROOT/scripts/platform" sign "$QV_STATE" "$manifest" \
    --validity 3600 >/dev/null || fail "scripts/platform sign failed"
  qv_check jq -e '(.expires | test("^[0-9-]{10}T[0-9:]{8}Z$")) and .serial > 0' "$manifest" -- \
    "the hand-signed manifest carries expires and serial"
  cp "$manifest" "$QV_WORK/genuine.json"
  cp "$manifest.sig" "$QV_WORK/genuine.sig"
  # The attacker's edit: the digest of another build (the old one), signature left as it was.
  local evil
  evil=$(sha256sum "$QV_QUORVIN" | cut -d' ' -f1)
  jq --arg sha "$evil" '.artifacts.linux.sha256 = $sha' "$QV_WORK/genuine.json" >"$manifest"

  local mark result
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-tampered \
    --manifest-url "$base/manifest.json" >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-tampered\""
  expect_message "$mark" 30 "$(qv_is_event UPDATE_FAILED)" "UPDATE_FAILED"
  expect_json ".message.payload.stage == \"verify\" and .message.payload.target_version == \"$NEXT_VERSION\"
      and (.message.payload.reason | endswith(\"signature does not verify against the pinned update key\"))" \
    "UPDATE_FAILED payload"
  expect_message "$mark" 30 "$result and .message.payload.status == \"FAILED\"" "FAILED result"
  expect_json "(.message.payload.message | startswith(\"Failed to fetch manifest: Refusing manifest $base/manifest.json: \"))" \
    "FAILED result text"
  expect_pong e2e-after-tampering
  qv_check [ "$(qv_run)" = 1 ] -- "the agent runs on, not restarted"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN" -- "the executable is still the old build"
  qv_check test -z "$(ls -A "$QV_DATA/updates/pending" 2>/dev/null)" -- "nothing staged"
  ! qv_wait_message "$mark" 1 "$(qv_is_event UPDATE_STAGED)" >/dev/null ||
    fail "a tampered manifest reached the staging"

  step "the genuine signed manifest: staged, exit 85, swapped"
  cp "$QV_WORK/genuine.json" "$manifest"
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-signed \
    --manifest-url "$base/manifest.json" >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-signed\""
  expect_message "$mark" 60 "$result and .message.payload.status == \"SUCCESS\"" "SUCCESS"
  local status
  status=$(qv_wait_exit 1 30) || fail "the agent did not exit after staging"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  qv_check jq -e '.signed > 0' "$QV_DATA/update_manifest_serials.json" -- "the accepted serial is on record"
  qv_wait_run 2 15 || fail "not started again"
  expect_message "$mark" 60 "$(qv_is_event UPDATE_APPLIED)" "UPDATE_APPLIED"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN_NEXT" -- "the executable is the new build"
  touch "$QV_WORK/stop"
  expect_clean_stop
}

e2e_run signed_update
