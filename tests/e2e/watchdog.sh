#!/usr/bin/env bash
# End to end, watchdog: the real agent under a fake NOTIFY_SOCKET (READY=1, WATCHDOG=1 at half of
# WATCHDOG_USEC, STOPPING=1 at the stop); a REBOOT whose stand-in shutdown never returns leaves
# the command thread free; a CONFIG_UPDATE whose save of config.json never returns (strace holds
# its rename, as a hung file system would) is ended by the agent's own watchdog with status 70
# and the reason in the log, and the supervisor's restart brings the agent back. The command's
# bound is 5 s here (QUORVIN_WATCHDOG_COMMAND_SECONDS).
#
# usage: tests/e2e/watchdog.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

command -v strace >/dev/null || { echo "SKIP: needs strace to hold a system call"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: needs python3 for the notify socket"; exit 77; }

BOUND=5
NOTIFY_PID=""
STRACE_PID=""
stop_helpers() {
  if [ -n "$STRACE_PID" ]; then
    kill -KILL "$STRACE_PID" 2>/dev/null
    wait "$STRACE_PID" 2>/dev/null
  fi
  if [ -n "$NOTIFY_PID" ]; then
    kill -TERM "$NOTIFY_PID" 2>/dev/null
    wait "$NOTIFY_PID" 2>/dev/null
  fi
}
trap 'stop_helpers; qv_cleanup' EXIT

# The service manager's side of the notify protocol: one line per datagram, "TIME STATE".
notify_start() {
  python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a") as out:
    while True:
        for line in s.recv(4096).decode().splitlines():
            out.write("%.3f %s\n" % (time.time(), line))
            out.flush()
' "$QV_WORK/notify.sock" "$QV_WORK/notify.log" &
  NOTIFY_PID=$!
  local _
  for _ in $(seq 1 50); do
    [ -S "$QV_WORK/notify.sock" ] && return 0
    sleep 0.1
  done
  fail "the notify socket did not open"
}

# Waits for COUNT lines of STATE in the notify log. STATE COUNT TIMEOUT
expect_notified() {
  qv_wait_log "$QV_WORK/notify.log" " $1$" "$3" "$2" ||
    fail "the agent did not notify $1 ($2 times) within $3 s: $(tail -n 5 "$QV_WORK/notify.log")"
}

# Waits until every thread of process PID is traced.
await_traced() {
  local deadline=$((SECONDS + 15)) task untraced
  while :; do
    untraced=0
    for task in /proc/"$1"/task/*; do
      [ "$(awk '/^TracerPid:/ { print $2 }' "$task/status" 2>/dev/null)" != 0 ] || untraced=1
    done
    [ "$untraced" = 1 ] || return 0
    [ "$SECONDS" -lt "$deadline" ] || fail "strace did not attach to every thread"
    sleep 0.1
  done
}

watchdog() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  notify_start
  printf 'NOTIFY_SOCKET=%s\nWATCHDOG_USEC=2000000\nQUORVIN_WATCHDOG_COMMAND_SECONDS=%s\n' \
    "$QV_WORK/notify.sock" "$BOUND" >"$QV_WORK/agent.env"

  step "enrol and connect under a notify socket: READY=1, then WATCHDOG=1 every second"
  enrol_and_connect 3600 60
  expect_notified READY=1 1 30
  local ready
  ready=$(awk '$2 == "READY=1" { print $1; exit }' "$QV_WORK/notify.log")
  expect_notified WATCHDOG=1 4 15
  local gaps
  gaps=$(awk -v ready="$ready" '$2 == "WATCHDOG=1" && $1 > ready {
      if (last) { gap = $1 - last; if (gap < 0.7 || gap > 1.6) bad = gap
                  if (min == "" || gap < min) min = gap; if (gap > max) max = gap }
      last = $1 }
    END { printf "%.2f %.2f\n", min, max; exit bad != "" }' "$QV_WORK/notify.log") ||
    fail "WATCHDOG=1 not once a second: $(grep WATCHDOG "$QV_WORK/notify.log" | tail -n 5)"
  echo "FIGURE watchdog watchdog_usec=2000000 notify_gap_min_s=${gaps% *} notify_gap_max_s=${gaps#* }"

  step "a REBOOT whose shutdown never returns does not hold the command thread"
  cat >"$QV_FAKEBIN/shutdown" <<EOF
#!/bin/sh
echo "\$*" >>"$QV_WORK/reboots"
exec sleep 60
EOF
  qv_console send "$QV_DEVICE" reboot >/dev/null || fail "console send reboot failed"
  expect_log 1 "\[quorvin\.agent\] WARNING: Reboot command received — rebooting in 5 seconds$"
  sleep $((BOUND + 2))
  qv_check [ "$(cat "$QV_WORK/reboots")" = "-r +0" ] -- "the stand-in shutdown was started"
  expect_pong wd-after-reboot
  qv_check [ "$(qv_run)" = 1 ] -- "the agent runs on after the REBOOT"

  step "a CONFIG_UPDATE stuck in its save: the watchdog ends the agent with 70"
  strace -f -qq -e signal=none -e trace=rename,renameat,renameat2 \
    -e inject=rename,renameat,renameat2:delay_enter=600000000 \
    -o "$QV_WORK/strace.out" -p "$(qv_agent_pid)" 2>"$QV_WORK/strace.err" &
  STRACE_PID=$!
  await_traced "$(qv_agent_pid)"
  qv_console send "$QV_DEVICE" config '{"heartbeat_interval_seconds": 3600}' --id wd-stuck \
    >/dev/null || fail "console send config failed"
  expect_log 1 "\[quorvin\.agent\] INFO: Handling command: CONFIG_UPDATE \(command_id=wd-stuck\)$"
  expect_log 1 "\[quorvin\.agent\] ERROR: Watchdog: the command thread has been inside CONFIG_UPDATE for over $BOUND s without a sign of progress — exiting with code 70 so that the service manager starts the agent again$" \
    $((BOUND + 15))
  # The tracer still holds the thread it stopped, and with it the exit: its end lets go (a
  # SIGTERM would have it wait for that thread first).
  kill -KILL "$STRACE_PID"
  wait "$STRACE_PID" 2>/dev/null
  STRACE_PID=""
  local status
  status=$(qv_wait_exit 1 15) || fail "the stuck agent did not end"
  [ "$status" = 70 ] || fail "exit status $status, not 70"
  qv_check grep -q 'rename(".*config\.json' "$QV_WORK/strace.out" -- "the save's rename was the call held"
  # The process ended at once: no STOPPING=1 from it.
  qv_check [ -z "$(grep STOPPING "$QV_WORK/notify.log")" ] -- "no STOPPING=1 from the ended agent"
  echo "    ended with status 70: $(grep -o 'Watchdog: .* s without' "$(log_of 1)")"

  step "the supervisor starts it again: READY=1, and STOPPING=1 last at SIGTERM"
  qv_wait_run 2 15 || fail "not started again"
  expect_log 2 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60
  expect_notified READY=1 2 60
  expect_clean_stop
  expect_notified STOPPING=1 1 10
  qv_check [ "$(tail -n 1 "$QV_WORK/notify.log" | cut -d' ' -f2)" = STOPPING=1 ] -- \
    "STOPPING=1 is the last line"
  expect_log_layout 1
  expect_log_layout 2
}

e2e_run watchdog
