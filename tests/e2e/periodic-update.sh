#!/usr/bin/env bash
# End to end, periodic-update: the periodic update check (a minute after start) stages the next
# build; exit 85, swap, the new version runs.
#
# usage: tests/e2e/periodic-update.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

periodic_update() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  qv_publish_release stable "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  step "enrol and connect, $NEXT_VERSION on the stable channel"
  enrol_and_connect 5 60
  step "the periodic check, a minute after start, stages $NEXT_VERSION; exit 85"
  local mark=0
  expect_log 1 "\[quorvin\.agent\] INFO: Update decision: [A-Za-z]+ \($VERSION → $NEXT_VERSION\): " 120
  expect_message "$mark" 60 "$(qv_is_event UPDATE_STAGED)" "UPDATE_STAGED"
  expect_json ".message.payload.target_version == \"$NEXT_VERSION\"" "UPDATE_STAGED target"
  expect_log 1 "\[quorvin\.updater\] INFO: Signed manifest https://localhost:$QV_API_PORT/downloads/quorvin/stable/manifest\.json accepted \(serial [0-9]+, "
  expect_log 1 "\[quorvin\.agent\] INFO: Exiting with code 85 for pending-update swap$"
  local status
  status=$(qv_wait_exit 1 30) || fail "the agent did not exit after staging"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  step "the next start swaps and runs $NEXT_VERSION at once, which finds nothing newer"
  qv_wait_run 2 15 || fail "not started again"
  expect_message "$mark" 60 "$(qv_is_event UPDATE_APPLIED)" "UPDATE_APPLIED"
  expect_json ".message.payload.version == \"$NEXT_VERSION\" and .message.payload.running_version == \"$NEXT_VERSION\"" \
    "UPDATE_APPLIED payload"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN_NEXT" -- "the executable is the new build"
  mark=$(qv_mark)
  expect_message "$mark" 60 "$(qv_is_type HEARTBEAT) and .message.payload.quorvin_version == \"$NEXT_VERSION\"" \
    "heartbeat of $NEXT_VERSION"
  qv_check [ "$(qv_run)" = 2 ] -- "no restart after the swap"
  qv_check [ -z "$(grep "Update decision" "$(log_of 2)")" ] -- "no update decision on the newest version"
  touch "$QV_WORK/stop"
  expect_clean_stop
  local run
  for run in 1 2; do expect_log_layout "$run"; done
}

e2e_run periodic_update
