#!/usr/bin/env bash
# End to end, manifest-other-channel: the download host serves the canary channel's genuine
# signed manifest at the stable URL. The UPDATE is refused before anything is downloaded
# (UPDATE_FAILED stage verify, a FAILED result) and the agent runs on; the stable channel's own
# signed manifest then goes through.
#
# usage: tests/e2e/manifest-other-channel.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

manifest_other_channel() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect; the sandbox pins the platform's update key"
  enrol_and_connect 5 60

  step "$NEXT_VERSION on canary; canary's signed manifest and signature served for stable"
  qv_publish_release canary "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  local base="https://localhost:$QV_API_PORT/downloads/quorvin" name
  mkdir -p "$QV_STATE/releases/stable"
  for name in manifest.json manifest.json.sig; do
    qv_ns curl -sSf --cacert "$QV_STATE/ca/ca.pem" -o "$QV_WORK/canary-$name" \
      "$base/canary/$name" || fail "cannot fetch canary's $name"
  done
  qv_check jq -e --arg v "$NEXT_VERSION" '.channel == "canary" and .latest == $v' \
    "$QV_WORK/canary-manifest.json" -- "canary's manifest offers $NEXT_VERSION"
  cp "$QV_WORK/canary-manifest.json.sig" "$QV_STATE/releases/stable/manifest.json.sig"
  cp "$QV_WORK/canary-manifest.json" "$QV_STATE/releases/stable/manifest.json"

  local mark result
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-other-channel >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-other-channel\""
  expect_message "$mark" 30 "$(qv_is_event UPDATE_FAILED)" "UPDATE_FAILED"
  expect_json ".message.payload.stage == \"verify\" and .message.payload.target_version == \"$NEXT_VERSION\"
      and (.message.payload.reason | endswith(\"signed for the channel 'canary', not 'stable'\"))" \
    "UPDATE_FAILED payload"
  expect_message "$mark" 30 "$result and .message.payload.status == \"FAILED\"" "FAILED result"
  expect_json "(.message.payload.message | startswith(\"Failed to fetch manifest: Refusing manifest $base/stable/manifest.json: \"))" \
    "FAILED result text"
  expect_pong e2e-after-other-channel
  qv_check [ "$(qv_run)" = 1 ] -- "the agent runs on, not restarted"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN" -- "the executable is still the old build"
  qv_check test -z "$(ls -A "$QV_DATA/updates/pending" 2>/dev/null)" -- "nothing staged"
  qv_check [ -z "$(platform_requests "canary/$NEXT_VERSION/")" ] -- "the artefact was requested"
  qv_check [ ! -e "$QV_DATA/update_manifest_serials.json" ] -- "a serial recorded for a refusal"

  step "the stable channel's own signed manifest: staged, exit 85"
  rm "$QV_STATE/releases/stable/manifest.json" "$QV_STATE/releases/stable/manifest.json.sig"
  qv_publish_release stable "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  touch "$QV_WORK/stop"  # no start after the exit
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-own-channel >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-own-channel\""
  expect_message "$mark" 60 "$result and .message.payload.status == \"SUCCESS\"" "SUCCESS"
  local status
  status=$(qv_wait_exit 1 30) || fail "the agent did not exit after staging"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  qv_check jq -e '.stable > 0 and (has("canary") | not)' "$QV_DATA/update_manifest_serials.json" -- \
    "only stable's serial is on record"
  expect_log_layout 1
}

e2e_run manifest_other_channel
