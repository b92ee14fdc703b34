#!/usr/bin/env bash
# End to end, preflight: an artefact that is no program, published as the next version: the UPDATE
# is refused at the pre-flight (FAILED, UPDATE_FAILED stage preflight), nothing is staged, the old
# build runs on and the periodic check does not stage it.
#
# usage: tests/e2e/preflight.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

preflight() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect"
  enrol_and_connect 5 60
  step "$NEXT_VERSION published as bytes that are no program: refused at the pre-flight"
  { printf '\177NOT'; head -c 65536 /dev/urandom; } >"$QV_WORK/not-a-program"
  qv_publish_release stable "$NEXT_VERSION" "$QV_WORK/not-a-program"
  local mark result
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-preflight >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-preflight\""
  expect_message "$mark" 60 "$(qv_is_event UPDATE_FAILED)" "UPDATE_FAILED"
  expect_json ".message.payload.stage == \"preflight\" and .message.payload.target_version == \"$NEXT_VERSION\"
      and (.message.payload.reason | startswith(\"the staged program could not be started: \"))" \
    "UPDATE_FAILED payload"
  expect_message "$mark" 30 "$result and .message.payload.status == \"FAILED\"" "FAILED result"
  expect_json "(.message.payload.message | startswith(\"Pre-flight failed: \"))" "FAILED result text"
  expect_pong e2e-after-preflight
  qv_check [ "$(qv_run)" = 1 ] -- "the agent runs on, not restarted"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN" -- "the executable is still the old build"
  qv_check test -z "$(ls -A "$QV_DATA/updates/pending" 2>/dev/null)" -- "nothing staged"
  qv_check jq -e '.pending_update == null' "$QV_DATA/config.json" -- "no pending record"
  step "the periodic check, a minute after start, does not stage $NEXT_VERSION again"
  expect_log 1 "\[quorvin\.agent\] INFO: Not staging $NEXT_VERSION: it was rolled back" 120
  qv_check [ "$(qv_run)" = 1 ] -- "no exit for an update"
  touch "$QV_WORK/stop"
  expect_clean_stop
}

e2e_run preflight
