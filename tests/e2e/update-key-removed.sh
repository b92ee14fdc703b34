#!/usr/bin/env bash
# End to end, update-key-removed: an agent that has accepted a signed manifest (its serial on
# record) loses its update key file; the download host then serves an unsigned manifest. The
# next UPDATE is refused before any manifest is fetched (UPDATE_FAILED stage verify, a FAILED
# result, the refusal in the log) and the agent runs on with the build it has.
#
# usage: tests/e2e/update-key-removed.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

update_key_removed() {
  local later
  later=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"${NEXT_VERSION%%-*}")
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect; the sandbox pins the platform's update key"
  enrol_and_connect 5 60

  step "UPDATE to $NEXT_VERSION through the signed stable manifest: its serial goes on record"
  qv_publish_release stable "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  local mark result
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-signed >/dev/null ||
    fail "console send update failed"
  local status
  status=$(qv_wait_exit 1 60) || fail "the agent did not exit after staging"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  qv_check jq -e '.stable > 0' "$QV_DATA/update_manifest_serials.json" -- "no serial on record"
  qv_wait_run 2 15 || fail "not started again"
  expect_message "$mark" 60 "$(qv_is_event UPDATE_APPLIED)" "UPDATE_APPLIED"
  local deadline=$((SECONDS + 15))
  while [ -e "$QV_DATA/update_trial.json" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$NEXT_VERSION still on trial after UPDATE_APPLIED"
    sleep 0.2
  done

  step "the key file removed, an unsigned manifest offering $later: refused"
  rm "$QV_DATA/update_signing_key.pem"
  later_build "$later" "$QV_WORK/quorvin-later"
  qv_publish_release stable "$later" "$QV_WORK/quorvin-later"
  jq -n --arg v "$later" --arg sha "$(sha256sum "$QV_WORK/quorvin-later" | cut -d' ' -f1)" \
    --arg url "https://localhost:$QV_API_PORT/downloads/quorvin/stable/$later/quorvin-$later-linux" \
    --argjson size "$(stat -c %s "$QV_WORK/quorvin-later")" \
    '{channel: "stable", latest: $v, artifacts: {linux: {url: $url, sha256: $sha, size_bytes: $size}}}' \
    >"$QV_STATE/releases/stable/manifest.json"
  local fetched
  fetched=$(platform_requests "stable/manifest.json" | wc -l)
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$later" --id e2e-keyless >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-keyless\""
  local why="The update signing key /etc/orlimo/quorvin/update_signing_key.pem is missing although signed manifests were accepted before"
  expect_message "$mark" 30 "$(qv_is_event UPDATE_FAILED)" "UPDATE_FAILED"
  expect_json ".message.payload.stage == \"verify\" and .message.payload.target_version == \"$later\"
      and .message.payload.reason == \"$why\"" "UPDATE_FAILED payload"
  expect_message "$mark" 30 "$result and .message.payload.status == \"FAILED\"" "FAILED result"
  expect_json ".message.payload.message == \"Failed to fetch manifest: $why\"" "FAILED result text"
  expect_log 2 "\[quorvin\.updater\] ERROR: $why: every update manifest is refused$" 5
  expect_pong e2e-after-keyless
  qv_check [ "$(platform_requests "stable/manifest.json" | wc -l)" = "$fetched" ] -- \
    "a manifest was fetched without the key"
  qv_check [ -z "$(platform_requests "stable/$later/")" ] -- "$later was downloaded"
  qv_check [ "$(qv_run)" = 2 ] -- "the agent runs on, not restarted"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN_NEXT" -- "the executable is still $NEXT_VERSION"
  qv_check test -z "$(ls -A "$QV_DATA/updates/pending" 2>/dev/null)" -- "nothing staged"
  touch "$QV_WORK/stop"
  expect_clean_stop
  expect_log_layout 2
}

e2e_run update_key_removed
