#!/usr/bin/env bash
# End to end, update-during-trial: the chain 0.2.1 -> 0.3.0 -> 0.3.1 (the versions of this
# build, the next build and a stand-in for a later one). The next build cannot reach the broker
# after its swap, and the later version is published while it is on trial: the periodic check of
# the version on trial stages nothing (its backup must stay the proven build), the trial runs
# out, and the previous build runs again and reports UPDATE_FAILED stage health.
#
# usage: tests/e2e/update-during-trial.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

update_during_trial() {
  local later
  later=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"${NEXT_VERSION%%-*}")
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  # Past the periodic check, a minute after the main loop begins (which a start waits up to
  # 10 s for the broker to answer).
  export QUORVIN_UPDATE_TRIAL_SECONDS=85
  step "enrol and connect; the trial of an update is 85 s here"
  enrol_and_connect 5 60
  step "UPDATE to $NEXT_VERSION, the broker paused before the swap: $NEXT_VERSION cannot connect"
  stage_next_and_hold 1 pause_broker
  expect_log 2 "\[quorvin\.agent\] INFO: Quorvin Agent v$NEXT_VERSION starting" 30
  expect_log 2 "\[quorvin\.service\] INFO: Update $NEXT_VERSION is on trial until its first broker connection \(start 1 of 3\)$" 30
  qv_check cmp -s "$QV_EXE.bak" "$QV_QUORVIN" -- "the backup is the previous build"

  step "$later published during the trial: the periodic check of $NEXT_VERSION stages nothing"
  later_build "$later" "$QV_WORK/quorvin-later"
  qv_publish_release stable "$later" "$QV_WORK/quorvin-later"
  expect_log 2 "\[quorvin\.agent\] INFO: Not checking for updates: $NEXT_VERSION is on trial until its first broker connection$" 90
  qv_check [ "$(qv_run)" = 2 ] -- "no exit for an update during the trial"
  qv_check jq -e '.pending_update == null' "$QV_DATA/config.json" -- "no pending record during the trial"
  qv_check test -z "$(ls -A "$QV_DATA/updates/pending" 2>/dev/null)" -- "nothing staged during the trial"
  qv_check cmp -s "$QV_EXE.bak" "$QV_QUORVIN" -- "the backup is still the previous build"

  step "the trial runs out: rolled back to $VERSION, which reports why once the broker answers"
  expect_log 2 "\[quorvin\.service\] WARNING: Update $NEXT_VERSION failed its trial: version $NEXT_VERSION did not connect to the broker within 85 s of its swap; rolled back to $VERSION — rolling back$" 60
  local mark
  mark=$(qv_mark)
  resume_broker
  expect_rolled_back 2 "did not connect to the broker within 85 s of its swap" "$mark" 2
  qv_check [ "$(qv_run)" = 2 ] -- "no restart: the rollback ran the previous build in place"
  qv_check [ -z "$(grep "Update decision" "$(log_of 2)")" ] -- "no update decision in the chain"
  qv_check [ -z "$(platform_requests "stable/$later/")" ] -- "$later was never downloaded"
  qv_check [ "$(grep -c '"UPDATE_STAGED"' "$QV_WORK/messages.jsonl")" = 1 ] -- \
    "UPDATE_STAGED only for $NEXT_VERSION"
  qv_check jq -e '.pending_update == null' "$QV_DATA/config.json" -- "nothing pending at the end"
  touch "$QV_WORK/stop"
  expect_clean_stop
  expect_log_layout 2
}

e2e_run update_during_trial
