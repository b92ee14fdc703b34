# shellcheck shell=bash
# What the Linux end-to-end scenarios share (one script per scenario in this folder): the
# arguments, the test bed (scripts/lib/testbed.sh: the development platform and the supervised
# agent in a network namespace of their own, the agent also in its private mount namespace),
# and the checks they are made of. A scenario sources it with its arguments, defines its
# function and ends with `e2e_run FUNCTION`:
#
#   . "$(dirname "$0")/e2e-lib.sh" "$@"
#
# Arguments of every scenario: QUORVIN QUORVIN_NEXT DEVPLATFORM (the agent, the build that
# reports the next version, the development platform). Exit status 0 passed, 1 failed, 77
# skipped (not root, no namespaces), 2 usage.
set -uo pipefail

if [ $# -ne 3 ]; then
  # The scenario's own header says what it does.
  awk 'NR > 1 && /^# shellcheck/ { exit }
       NR > 1 && /^#/ { sub(/^# ?/, ""); print; next }
       NR > 1 { exit }' "$0" >&2
  exit 2
fi
QV_QUORVIN=$(realpath "$1")
QV_QUORVIN_NEXT=$(realpath "$2")
QV_DEVPLATFORM=$(realpath "$3")
QV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../scripts/lib/testbed.sh
. "$QV_ROOT/scripts/lib/testbed.sh"

qv_require_namespaces

VERSION=$("$QV_QUORVIN" --version | awk '{ print $3 }')
NEXT_VERSION=$("$QV_QUORVIN_NEXT" --version | awk '{ print $3 }')
KEY=e2e-install-key-$RANDOM$RANDOM

trap qv_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
qv_init

step() { echo "--- $*"; }

# Prints what helps to see why, and fails the test.
fail() {
  echo "FAIL: $*"
  qv_dump_agent 25
  echo "=== platform.log (last 15 lines)"
  tail -n 15 "$QV_STATE/platform.log" 2>/dev/null
  echo "=== messages (last 5)"
  tail -n 5 "$QV_WORK/messages.jsonl" | cut -c1-400
  exit 1
}

log_of() { echo "$QV_WORK/agent-$1.log"; }

# Waits for a log line of start N. RUN REGEX [TIMEOUT] [COUNT]
expect_log() {
  qv_wait_log "$(log_of "$1")" "$2" "${3:-30}" "${4:-1}" ||
    fail "start $1 never logged /$2/${4:+ ($4 times)}"
}

# Waits for a message and leaves it in $msg. MARK TIMEOUT CONDITION WHAT
expect_message() {
  msg=$(qv_wait_message "$1" "$2" "$3") || fail "no $4 within $2 s"
}

# jq on the last message: the value must be true.
expect_json() { # FILTER WHAT
  [ "$(jq -r "$1" <<<"$msg")" = true ] || fail "$2: $(cut -c1-600 <<<"$msg")"
}

# SIGTERM to the agent once its main loop runs (its first pass sends telemetry; the start's
# sweep before it is not cut short): exit status 0, quickly.
expect_clean_stop() {
  local result status seconds
  expect_log "$(qv_run)" "\[quorvin\.agent\] DEBUG: Telemetry sent: " 60
  result=$(qv_agent_term) || fail "the agent did not stop after SIGTERM"
  read -r status seconds <<<"$result"
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM"
  awk -v s="$seconds" 'BEGIN { exit !(s < 5) }' || fail "took $seconds s to stop after SIGTERM"
  echo "    stopped with status 0, $seconds s after SIGTERM"
}

# Every line of a log in the agent's layout, with no secret in it.
expect_log_layout() { # RUN
  local file
  file=$(log_of "$1")
  [ -s "$file" ] || fail "start $1 logged nothing"
  local bad
  bad=$(grep -vE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[quorvin\.[a-z]+\] (DEBUG|INFO|WARNING|ERROR|CRITICAL): ' "$file" | head -n 3)
  [ -z "$bad" ] || fail "start $1: lines outside the log layout: $bad"
  ! grep -qF -- "$KEY" "$file" || fail "start $1 logged the install key"
  ! grep -q -- "-----BEGIN" "$file" || fail "start $1 logged PEM material"
}

# Enrols a fresh agent, which connects in the same start. HEARTBEAT TELEMETRY
enrol_and_connect() {
  qv_agent_prepare "$KEY" "$1" "$2" DEBUG
  # A scenario may have started a watch of its own (stamped_watch_start).
  [ -n "$QV_WATCH_PID" ] || qv_watch_start || fail "the console's watch did not subscribe"
  qv_supervisor_start || fail "the supervisor did not start the agent"
  expect_log 1 "\[quorvin\.agent\] INFO: Registration successful"
  expect_log 1 "\[quorvin\.agent\] INFO: MQTT cert material written to /etc/orlimo/quorvin/mqtt$"
  qv_device_id >/dev/null || fail "no device id"
  echo "    device $QV_DEVICE enrolled"
  expect_log 1 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$"
  expect_log 1 "\[quorvin\.mqtt\] INFO: Subscribed to orlimo/quorvin/$QV_DEVICE/commands$"
  expect_message 0 30 "$(qv_is_type HEARTBEAT)" "heartbeat after connecting"
}

# A heartbeat within two seconds of the connection: the agent's log lines for the Nth accepted
# connection and the next heartbeat. RUN N
expect_heartbeat_on_connection() {
  expect_log "$1" "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60 "$2"
  local gap="" deadline=$((SECONDS + 10))
  while [ -z "$gap" ] && [ "$SECONDS" -lt "$deadline" ]; do
    gap=$(awk -v n="$2" '
      function t(line,  p) { split(substr(line, 12, 8), p, ":"); return p[1] * 3600 + p[2] * 60 + p[3] }
      /\[quorvin\.mqtt\] INFO: Connected to MQTT broker$/ { if (++seen == n) at = t($0) }
      at && /\[quorvin\.agent\] DEBUG: Heartbeat sent$/ { print t($0) - at; exit }' "$(log_of "$1")")
    [ -n "$gap" ] || sleep 0.2
  done
  [ -n "$gap" ] && [ "$gap" -le 2 ] || fail "no heartbeat within 2 s of connection $2 (gap: ${gap:-none})"
  echo "    heartbeat ${gap} s after connection $2"
}

# PING with an id, and its PONG. ID
expect_pong() {
  local mark
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" ping --id "$1" >/dev/null || fail "console send ping failed"
  expect_message "$mark" 30 "$(qv_is_type PONG) and .message.payload.request_id == \"$1\"" \
    "PONG to $1"
}

# The broker's process (the platform's child), to pause it: a paused broker accepts TCP
# connections but answers nothing, so no session can start.
broker_pid() {
  local platform
  platform=$(cat "$QV_STATE/platform.pid") || return 1
  ps -o pid= --ppid "$platform" | awk 'NR == 1 { print $1 }'
}

# Stages the next build with an UPDATE, holds the supervisor over the exit with 85, and runs
# CALLBACK before the start that swaps. RUN (the start that stages) CALLBACK
stage_next_and_hold() {
  qv_publish_release stable "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  touch "$QV_WORK/hold"
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-update >/dev/null ||
    fail "console send update failed"
  local status
  status=$(qv_wait_exit "$1" 60) || fail "the agent did not exit after staging"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  "$2"
  rm -f "$QV_WORK/hold"
  qv_wait_run $(($1 + 1)) 15 || fail "not started again"
}

pause_broker() {
  QV_BROKER_PID=$(broker_pid) || fail "no broker process"
  [ -n "$QV_BROKER_PID" ] || fail "no broker process"
  kill -STOP "$QV_BROKER_PID"
  echo "    broker $QV_BROKER_PID paused"
}

resume_broker() {
  kill -CONT "$QV_BROKER_PID"
  echo "    broker $QV_BROKER_PID resumed"
}

# The console's watch, as qv_watch_start, and the time each message came: line N of
# $QV_WORK/received is the Unix time (with microseconds) at which line N of messages.jsonl
# arrived.
stamped_watch_start() {
  : >"$QV_WORK/received"
  # The watch itself is the background job (qv_cleanup ends it); the stamps end with its output.
  qv_console watch --compact 2>"$QV_WORK/watch.err" </dev/null > >(
    while IFS= read -r line; do
      printf '%s\n' "$EPOCHREALTIME" >>"$QV_WORK/received"
      printf '%s\n' "$line" >>"$QV_WORK/messages.jsonl"
    done
  ) &
  QV_WATCH_PID=$!
  qv_wait_log "$QV_WORK/watch.err" '^Watching' 15 || fail "the console's watch did not subscribe"
}

# How often the console's watch has subscribed, by the broker's log (which each broker start
# appends to).
watch_subscriptions() {
  grep -c ' orlimo/quorvin/+/#$' "$QV_STATE/broker/mosquitto.log" 2>/dev/null || echo 0
}

# Takes the platform away from the agent, as a network outage would: the names of the agent's
# hosts file (the sandbox's /etc/hosts, rewritten in place) lead to a loopback address where
# nothing listens, so every connection it tries is refused at once, and the broker restarts,
# which ends every session. The console's watch, which looks names up outside the sandbox,
# comes back; the call returns once it has subscribed again and the agent has seen the loss.
# Sets QV_AWAY_AT (Unix time) once the agent logged the loss. RUN
platform_away() {
  local subscribed hosts losses
  subscribed=$(watch_subscriptions)
  # Counted before the restart: the agent may log its loss before restart-broker returns.
  losses=$(grep -c "Unexpected MQTT disconnect" "$(log_of "$1")")
  hosts=$(sed 's/^127\.0\.0\.1 /127.0.0.9 /' "$QV_UPPER/hosts")
  printf '%s\n' "$hosts" >"$QV_UPPER/hosts"
  "$QV_ROOT/scripts/platform" restart-broker "$QV_STATE" >/dev/null || fail "restart-broker failed"
  expect_log "$1" "\[quorvin\.mqtt\] WARNING: Unexpected MQTT disconnect \(code [0-9]+\) — will retry$" 30 $((losses + 1))
  # shellcheck disable=SC2034  # read by the scenarios
  QV_AWAY_AT=$EPOCHREALTIME
  local deadline=$((SECONDS + 30))
  until [ "$(watch_subscriptions)" -gt "$subscribed" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the console's watch did not subscribe again"
    sleep 0.1
  done
  echo "    the platform is out of the agent's reach"
}

# Gives the agent its way to the platform back (its hosts file as qv_agent_prepare wrote it).
# Sets QV_BACK_AT (Unix time).
platform_back() {
  local hosts
  hosts=$(sed 's/^127\.0\.0\.9 /127.0.0.1 /' "$QV_UPPER/hosts")
  printf '%s\n' "$hosts" >"$QV_UPPER/hosts"
  # shellcheck disable=SC2034  # read by the scenarios
  QV_BACK_AT=$EPOCHREALTIME
  echo "    the platform is within the agent's reach again"
}

# The kept messages in the agent's outbox, oldest first, one line each: "FILE<TAB>PAYLOAD".
outbox_snapshot() {
  local file
  for file in "$QV_DATA"/outbox/*.json; do
    [ -f "$file" ] || continue
    printf '%s\t%s\n' "${file##*/}" "$(jq -c '.payload | fromjson' "$file")"
  done
}

# Waits until the outbox holds COUNT kept messages of KIND (event, report). KIND COUNT TIMEOUT
expect_outbox() {
  local deadline=$((SECONDS + $3)) files
  while :; do
    files=$(find "$QV_DATA/outbox" -maxdepth 1 -name "*.$1.json" 2>/dev/null | wc -l)
    [ "$files" -ne "$2" ] || return 0
    [ "$SECONDS" -lt "$deadline" ] || fail "the outbox holds $files kept $1(s), not $2"
    sleep 0.2
  done
}

# Checks that every kept message of the snapshot arrived after MARK exactly once in all the
# messages seen, in the snapshot's order, unchanged (its own `ts`), and prints the receive time
# of the first and of the last. SNAPSHOT_FILE MARK
expect_delivered() {
  local snapshot=$1 mark=$2 previous=0 line payload found count first="" last=""
  jq -c '.message' "$QV_WORK/messages.jsonl" >"$QV_WORK/messages.seen"
  while IFS=$'\t' read -r _ payload; do
    count=$(grep -cxF -- "$payload" "$QV_WORK/messages.seen")
    [ "$count" = 1 ] || fail "a kept message arrived $count times: $(cut -c1-300 <<<"$payload")"
    found=$(grep -nxF -- "$payload" "$QV_WORK/messages.seen" | cut -d: -f1)
    [ "$found" -gt "$mark" ] || fail "a kept message arrived before the reconnection"
    [ "$found" -gt "$previous" ] || fail "kept messages arrived out of order"
    previous=$found
    line=$(sed -n "${found}p" "$QV_WORK/received")
    [ -n "$first" ] || first=$line
    last=$line
  done <"$snapshot"
  echo "$first $last"
}

# Waits until every message of the snapshot has arrived. SNAPSHOT_FILE TIMEOUT
await_delivery() {
  local deadline=$((SECONDS + $2)) missing
  while :; do
    missing=$(cut -f2 "$1" | grep -cvxF -f <(jq -c '.message' "$QV_WORK/messages.jsonl"))
    [ "$missing" -ne 0 ] || return 0
    [ "$SECONDS" -lt "$deadline" ] || fail "$missing kept message(s) never arrived"
    sleep 0.2
  done
}

QV_HELD_PID=""
# A manifest host that never answers: it takes TCP connections and holds them (the client's TLS
# handshake waits), until held_host_release ends it and with it every connection it holds. PORT
held_host_start() {
  command -v python3 >/dev/null || { echo "SKIP: needs python3 for the held host"; exit 77; }
  qv_ns python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
' "$1" &
  QV_HELD_PID=$!
  local _
  for _ in $(seq 1 100); do
    qv_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the held host did not start"
}

held_host_release() {
  [ -n "$QV_HELD_PID" ] || return 0
  kill -TERM "$QV_HELD_PID" 2>/dev/null
  wait "$QV_HELD_PID" 2>/dev/null
  QV_HELD_PID=""
}

# The previous build runs again and tells the platform why, after the message mark.
# RUN WHAT (text in the reason) MARK STARTS (of the previous build in the run's log)
expect_rolled_back() {
  expect_log "$1" "\[quorvin\.agent\] INFO: Quorvin Agent v$VERSION starting" 60 "$4"
  expect_log "$1" "\[quorvin\.service\] WARNING: Update $NEXT_VERSION was rolled back: version $NEXT_VERSION $2"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN" -- "the previous build is back in place"
  expect_message "$3" 60 "$(qv_is_event UPDATE_FAILED) and .message.payload.stage == \"health\"" \
    "UPDATE_FAILED stage health"
  expect_json ".message.payload.reason | startswith(\"version $NEXT_VERSION $2\") and endswith(\"; rolled back to $VERSION\")" \
    "UPDATE_FAILED reason"
  expect_message "$3" 30 "$(qv_is_type HEARTBEAT) and .message.payload.quorvin_version == \"$VERSION\"" \
    "heartbeat of $VERSION after the rollback"
}

# A stand-in for a third, later release: a small program that answers --version as that build
# would (so it passes the pre-flight) and does nothing else. VERSION FILE
later_build() {
  printf '#!/bin/sh\n[ "$1" = --version ] && echo "Quorvin Agent %s" && exit 0\nexit 1\n' "$1" >"$2"
  chmod 0755 "$2"
}

# The requests the platform logged for a path under /downloads/quorvin/ (none: empty). PATH
platform_requests() { grep -F "HTTPS GET /downloads/quorvin/$1" "$QV_STATE/platform.log"; }

# Runs the scenario's function and says how long it took. FUNCTION
e2e_run() {
  local start=$SECONDS
  "$1"
  echo "PASS: $(basename "$0" .sh) ($((SECONDS - start)) s)"
}
