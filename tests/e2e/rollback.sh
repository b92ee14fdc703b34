#!/usr/bin/env bash
# End to end, rollback: the next build cannot reach the broker within its trial: rolled back, the
# previous build reports UPDATE_FAILED stage health and does not stage it again.
#
# usage: tests/e2e/rollback.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

rollback() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  export QUORVIN_UPDATE_TRIAL_SECONDS=15
  step "enrol and connect; the trial of an update is 15 s here"
  enrol_and_connect 5 60
  step "UPDATE to $NEXT_VERSION, the broker paused before the swap"
  stage_next_and_hold 1 pause_broker
  expect_log 2 "\[quorvin\.agent\] INFO: Quorvin Agent v$NEXT_VERSION starting" 30
  expect_log 2 "\[quorvin\.service\] WARNING: Update $NEXT_VERSION failed its trial: version $NEXT_VERSION did not connect to the broker within 15 s of its swap; rolled back to $VERSION — rolling back$" 60
  local mark
  mark=$(qv_mark)
  resume_broker
  step "rolled back in the same process; $VERSION reports why once the broker answers"
  expect_rolled_back 2 "did not connect to the broker within 15 s of its swap" "$mark" 2
  qv_check [ "$(qv_run)" = 2 ] -- "no restart: the rollback ran the previous build in place"
  step "the periodic check, a minute after start, does not stage $NEXT_VERSION again"
  expect_log 2 "\[quorvin\.agent\] INFO: Not staging $NEXT_VERSION: it was rolled back" 120
  qv_check [ "$(qv_run)" = 2 ] -- "no exit for an update"
  qv_check jq -e '.pending_update == null' "$QV_DATA/config.json" -- "nothing staged"
  touch "$QV_WORK/stop"
  expect_clean_stop
  expect_log_layout 2
}

e2e_run rollback
