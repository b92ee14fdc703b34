#!/usr/bin/env bash
# End to end, rollback-kills: the next build killed three times during its start: rolled back at
# the fourth.
#
# usage: tests/e2e/rollback-kills.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

rollback_kills() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect"
  enrol_and_connect 5 60
  step "UPDATE to $NEXT_VERSION; the broker paused, the new build killed in each of three starts"
  stage_next_and_hold 1 pause_broker
  local run
  for run in 2 3 4; do
    qv_wait_run "$run" 15 || fail "start $run did not come"
    expect_log "$run" "\[quorvin\.service\] INFO: Update $NEXT_VERSION is on trial until its first broker connection \(start $((run - 1)) of 3\)$" 30
    kill -KILL "$(qv_agent_pid)"
    qv_wait_exit "$run" 15 >/dev/null || fail "start $run did not end after SIGKILL"
  done
  step "the fourth start rolls back"
  qv_wait_run 5 15 || fail "start 5 did not come"
  expect_log 5 "\[quorvin\.service\] WARNING: Update $NEXT_VERSION failed its trial: version $NEXT_VERSION started 4 times without connecting to the broker; rolled back to $VERSION — rolling back$" 30
  local mark
  mark=$(qv_mark)
  resume_broker
  expect_rolled_back 5 "started 4 times without connecting to the broker" "$mark" 1
  touch "$QV_WORK/stop"
  expect_clean_stop
}

e2e_run rollback_kills
