#!/usr/bin/env bash
# End to end, trickled-download: a download host that sends the artefact at 4 KiB a second (the
# platform's --artifact-bytes-per-second). While the UPDATE's download goes on, the heartbeats
# keep their schedule; SIGTERM during the download ends the agent with status 0 within 2 s, with
# nothing staged and no failure reported.
#
# usage: tests/e2e/trickled-download.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

trickled_download() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" --artifact-bytes-per-second 4096 ||
    fail "the platform did not start"
  step "enrol and connect, a heartbeat every 2 s"
  enrol_and_connect 2 60
  qv_publish_release stable "$NEXT_VERSION" "$QV_QUORVIN_NEXT"

  step "UPDATE to $NEXT_VERSION from a host that trickles the artefact"
  local sent mark result partial
  partial=$QV_DATA/updates/downloads/quorvin-$NEXT_VERSION-linux.download
  sent=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-trickle >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-trickle\""
  expect_message "$sent" 30 "$result and .message.payload.status == \"IN_PROGRESS\"" "IN_PROGRESS"
  local deadline=$((SECONDS + 30))
  until [ -s "$partial" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the download did not begin: no $partial"
    sleep 0.2
  done

  step "heartbeats go on during the download"
  local beats
  beats=$(grep -c "Heartbeat sent" "$(log_of 1)")
  mark=$(qv_mark)
  expect_log 1 "\[quorvin\.agent\] DEBUG: Heartbeat sent$" 10 $((beats + 3))
  expect_message "$mark" 10 "$(qv_is_type HEARTBEAT)" "a heartbeat during the download"
  local got size
  got=$(stat -c %s "$partial") || fail "the partial download is gone"
  size=$(stat -c %s "$QV_QUORVIN_NEXT")
  [ "$got" -lt "$size" ] || fail "the download is complete already ($got bytes)"
  echo "    $((beats + 3)) heartbeats sent; $got of $size bytes received so far"

  step "SIGTERM during the download: status 0 within 2 s, nothing staged"
  touch "$QV_WORK/stop"
  local stopped status seconds
  stopped=$(qv_agent_term) || fail "the agent did not stop after SIGTERM"
  read -r status seconds <<<"$stopped"
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM during the download"
  awk -v s="$seconds" 'BEGIN { exit !(s < 2) }' || fail "took $seconds s to stop after SIGTERM"
  echo "    stopped with status 0, $seconds s after SIGTERM"
  expect_log 1 "\[quorvin\.agent\] INFO: UPDATE to $NEXT_VERSION stopped: the agent is shutting down$" 5
  expect_log 1 "\[quorvin\.agent\] INFO: Quorvin Agent stopped$" 5
  qv_check jq -e '.pending_update == null' "$QV_DATA/config.json" -- "no pending record"
  qv_check test -z "$(ls -A "$QV_DATA/updates/pending" 2>/dev/null)" -- "nothing staged"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN" -- "the executable is still the old build"
  ! qv_wait_message "$sent" 1 "$(qv_is_event UPDATE_FAILED)" >/dev/null ||
    fail "a stop was reported as a failed update"
  expect_log_layout 1
}

e2e_run trickled_download
