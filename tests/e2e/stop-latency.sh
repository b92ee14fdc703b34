#!/usr/bin/env bash
# Stop latency of the real binary: SIGTERM to `quorvin run` in each state it can be in, and the
# time until its process begins to exit (qv_agent_term in scripts/lib/testbed.sh), inside a
# network namespace with the development platform.
#
# usage: tests/e2e/stop-latency.sh QUORVIN DEVPLATFORM [TABLE]
#   registration  enrolment against a host that accepts the connection and never answers
#   sweep         the start's LAN sweep of the namespace's /24 (ping -W 1, 50 at a time)
#   main-loop     the main loop, idle between its duties
#   command       an UPDATE command whose manifest host accepts and never answers
#   broker-dropped  the session's first connection to a broker whose packets are dropped
# Each case must end with status 0 within 1 s, and the agent's log must show that it was in
# that state when the stop came. Prints the table (Markdown) and writes it to TABLE when given.
# Exit status 0 passed, 1 failed, 77 skipped (not root, no namespaces).
set -uo pipefail

[ $# -ge 2 ] || { sed -n '6,14p' "$0" >&2; exit 2; }
# Both are read by testbed.sh.
# shellcheck disable=SC2034
QV_QUORVIN=$(realpath "$1")
# shellcheck disable=SC2034
QV_DEVPLATFORM=$(realpath "$2")
TABLE=${3:-}
QV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/testbed.sh
. "$QV_ROOT/scripts/lib/testbed.sh"

LIMIT=1.0
SILENT_PORT=9443
# An address on the namespace's link that no one holds: a fixed neighbour entry sends its
# frames to the veth peer, which drops them, so a connection attempt hears nothing at all.
DROPPED_ADDRESS=10.213.8.1

qv_require_namespaces
command -v python3 >/dev/null || { echo "SKIP: needs python3 for the silent listener"; exit 77; }

KEY=stop-install-key-$RANDOM$RANDOM
SILENT_PID=""
rows=()
failed=0

stop_silent() {
  if [ -n "$SILENT_PID" ]; then
    kill -TERM "$SILENT_PID" 2>/dev/null
    wait "$SILENT_PID" 2>/dev/null
  fi
}
trap 'stop_silent; qv_cleanup' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
qv_init

step() { echo "--- $*"; }

fail() {
  echo "FAIL: $*"
  qv_dump_agent 15
  exit 1
}

log_of() { echo "$QV_WORK/agent-$1.log"; }

expect_log() { # RUN REGEX [TIMEOUT]
  qv_wait_log "$(log_of "$1")" "$2" "${3:-30}" || fail "start $1 never logged /$2/"
}

# Changes members of the agent's config.json (a jq assignment), as an operator's edit would.
set_config() {
  (
    umask 077
    jq "$1" "$QV_DATA/config.json" >"$QV_DATA/config.json.tmp" &&
      mv "$QV_DATA/config.json.tmp" "$QV_DATA/config.json"
  ) || fail "could not edit config.json"
}

# Lets the supervisor start the agent once more and waits until that start runs; prints its
# number.
next_start() {
  local run
  run=$(($(qv_run) + 1))
  rm -f "$QV_WORK/hold"
  qv_wait_run "$run" 20 || fail "start $run did not begin"
  echo "$run"
}

# SIGTERM to the running agent, with no restart after it; records the case's row. CASE WHAT
measure() {
  local name=$1 what=$2 run result status seconds verdict
  run=$(qv_run)
  touch "$QV_WORK/hold"
  if result=$(qv_agent_term); then
    read -r status seconds <<<"$result"
  else
    status=none
    seconds=">30"
    kill -KILL "$(qv_agent_pid)" 2>/dev/null
    qv_wait_exit "$run" 10 >/dev/null
  fi
  if [ "$status" = 0 ] && awk -v s="$seconds" -v l="$LIMIT" 'BEGIN { exit !(s < l) }'; then
    verdict=pass
  else
    verdict=FAIL
    failed=1
  fi
  echo "    $name: exit status $status, $seconds s after SIGTERM: $verdict"
  rows+=("| $what | $status | $seconds | $verdict |")
}

step "namespace, platform, a listener that never answers"
qv_netns_create lan
qv_platform_start --install-key "$KEY" || fail "the platform did not start"
qv_ns python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
' "$SILENT_PORT" &
SILENT_PID=$!
listening=0
for _ in $(seq 1 100); do
  if qv_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$SILENT_PORT" 2>/dev/null; then
    listening=1
    break
  fi
  sleep 0.1
done
[ "$listening" = 1 ] || fail "the silent listener did not start"
ip -n "$QV_NS" neigh add "$DROPPED_ADDRESS" lladdr 02:00:00:00:00:01 dev qv0 nud permanent ||
  fail "could not add the neighbour entry"
# Telemetry sent tells that the main loop runs; the heartbeat stays out of the way.
qv_agent_prepare "$KEY" 3600 3600 DEBUG

step "registration against a host that never answers"
set_config ".api_url = \"https://localhost:$SILENT_PORT\""
qv_supervisor_start || fail "the supervisor did not start the agent"
expect_log 1 "\[quorvin\.agent\] INFO: Quorvin Agent v.* starting"
sleep 1.5
grep -q "Registration" "$(log_of 1)" && fail "start 1 was not waiting for its enrolment"
measure registration "Registration against a host that accepts and never answers"
expect_log 1 "\[quorvin\.agent\] INFO: Registration stopped: the agent is shutting down" 5
set_config ".api_url = \"https://localhost:$QV_API_PORT\""

step "the start's sweep"
run=$(next_start)
expect_log "$run" "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60
expect_log "$run" "\[quorvin\.discovery\] INFO: Scanning subnet 10\.213\.7\.0/24" 30
sleep 0.5
measure sweep "The start-up sweep of a /24 (ping -W 1, 50 at a time)"
expect_log "$run" "\[quorvin\.discovery\] INFO: Sweep of 10\.213\.7\.0/24 stopped" 5
! grep -q "Discovered .* devices" "$(log_of "$run")" || fail "the stopped sweep was published"
qv_device_id >/dev/null || fail "no device id"

step "the main loop, idle"
run=$(next_start)
expect_log "$run" "\[quorvin\.agent\] DEBUG: Telemetry sent: " 60
sleep 0.5
measure main-loop "The main loop between duties"

step "an UPDATE command whose manifest host never answers"
run=$(next_start)
expect_log "$run" "\[quorvin\.agent\] DEBUG: Telemetry sent: " 60
qv_console send "$QV_DEVICE" update 99.0.0 --id stop-update \
  --manifest-url "https://localhost:$SILENT_PORT/quorvin/stable/manifest.json" >/dev/null ||
  fail "console send update failed"
expect_log "$run" "\[quorvin\.agent\] INFO: Handling command: UPDATE" 30
sleep 1
measure command "An UPDATE command waiting for its manifest"
# The stop found the command still waiting on its manifest, not done with it.
expect_log "$run" "\[quorvin\.agent\] INFO: UPDATE to 99\.0\.0 stopped: the agent is shutting down" 5

step "the session's connection to a broker whose packets are dropped"
# The enrolment fails at once (nothing listens on port 1), so the stored endpoint stays.
set_config ".api_url = \"https://localhost:1\" | .mqtt_endpoint = \"$DROPPED_ADDRESS\""
run=$(next_start)
expect_log "$run" "\[quorvin\.agent\] ERROR: Registration failed" 30
expect_log "$run" "\[quorvin\.mqtt\] INFO: Connecting to MQTT broker ${DROPPED_ADDRESS//./\\.}:" 30
sleep 1.5
# The attempt must still be under way when the stop comes: neither made nor given up.
! grep -qE "Connected to MQTT broker|MQTT connection failed" "$(log_of "$run")" ||
  fail "start $run's broker connection was not in progress at the stop"
measure broker-dropped "The first connection to a broker whose packets are dropped"

qv_supervisor_stop

{
  echo "| Where the stop arrives | Exit status | Seconds to exit | Within ${LIMIT} s |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "${TABLE:-/dev/null}"
[ "$failed" = 0 ] || fail "a stop took too long or did not exit 0"
echo "PASS"
