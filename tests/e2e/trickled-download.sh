#!/usr/bin/env bash
# End to end, trickled-download: a download host that sends the artefact at 4 KiB a second (the
# platform's --artifact-bytes-per-second). While the UPDATE's download goes on, the heartbeats
# keep their schedule; SIGTERM during the download ends the agent with status 0 within 2 s, with
# nothing staged and no failure reported.
#
# usage: tests/e2e/trickled-download.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

# SIGTERM to the agent; prints "EXITING GONE": the seconds until its process began to exit (the
# kernel's PF_EXITING flag: the agent's own code has ended) and until the supervisor saw it
# end. The gap between them is the kernel's teardown of the sandbox's mount namespace, whose
# overlay flushes the file system under the work folder: as long as that file system's
# backlog on a busy machine, and no part of an agent that runs without such a namespace.
term_until_exiting() {
  local run pid start stat exiting="" deadline=$((SECONDS + 30))
  run=$(qv_run)
  pid=$(qv_agent_pid)
  start=$(date +%s.%N)
  kill -TERM "$pid"
  while stat=$(cat "/proc/$pid/stat" 2>/dev/null); do
    read -r -a stat <<<"${stat##*) }"  # from the third field on: state ... flags (the ninth)
    if [ "${stat[0]}" = Z ] || (( stat[6] & 0x4 )); then break; fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
  exiting=$(date +%s.%N)
  qv_wait_exit "$run" 30 >/dev/null || return 1
  awk -v a="$start" -v b="$exiting" -v c="$(qv_exit_time_of "$run")" \
    'BEGIN { printf "%.2f %.2f\n", b - a, c - a }'
}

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
  local stopped exiting gone status
  stopped=$(term_until_exiting) || fail "the agent did not stop after SIGTERM"
  read -r exiting gone <<<"$stopped"
  status=$(qv_exit_of 1)
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM during the download"
  awk -v s="$exiting" 'BEGIN { exit !(s < 2) }' || fail "took $exiting s to stop after SIGTERM"
  echo "    stopped with status 0: exiting $exiting s after SIGTERM, gone after $gone s"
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
