#!/usr/bin/env bash
# Leak check: the real `quorvin run` under a leak checker, inside a network namespace of its
# own with the development platform, the agent in its private mount namespace. A first start
# (without the checker) enrols; the second, under the checker, connects and lives through broker
# restarts while PING and CONFIG_UPDATE commands arrive between them, and ends with SIGTERM.
# Passes when it exits with status 0, handled every command, and leaked no byte definitely.
#
# usage: tests/reliability/leak-check.sh [--long] [--tool valgrind|lsan] QUORVIN DEVPLATFORM
#   default   bounded (for the test command): 3 broker restarts, 2 PINGs and 1 CONFIG_UPDATE
#             after each
#   --long    by hand: 20 broker restarts, 5 PINGs and 2 CONFIG_UPDATEs after each
#             (QV_RESTARTS, QV_PINGS and QV_CONFIGS override the counts)
#   --tool    valgrind (default; memcheck --leak-check=full on an ordinary build) or lsan (the
#             LeakSanitizer of a build made with -DQUORVIN_SANITIZE=ON)
# Prints its figures on lines starting "[figure]". Exit status 0 passed, 1 failed, 77 skipped (not root,
# no namespaces, no valgrind). QV_KEEP_WORK=1 keeps the work folder with the checker's reports.
set -uo pipefail

long=0
tool=valgrind
while [ $# -gt 0 ]; do
  case $1 in
    --long) long=1; shift ;;
    --tool) tool=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { sed -n '7,15p' "$0" >&2; exit 2; }
case $tool in valgrind | lsan) ;; *) echo "unknown tool $tool" >&2; exit 2 ;; esac
QV_QUORVIN=$(realpath "$1")
QV_DEVPLATFORM=$(realpath "$2")
QV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/testbed.sh
. "$QV_ROOT/scripts/lib/testbed.sh"

if [ "$long" = 1 ]; then
  restarts=${QV_RESTARTS:-20} pings=${QV_PINGS:-5} configs=${QV_CONFIGS:-2}
else
  restarts=${QV_RESTARTS:-3} pings=${QV_PINGS:-2} configs=${QV_CONFIGS:-1}
fi

qv_require_namespaces
if [ "$tool" = valgrind ] && ! command -v valgrind >/dev/null; then
  echo "SKIP: valgrind is not installed"
  exit 77
fi

KEY=leak-install-key-$RANDOM$RANDOM
trap qv_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
qv_init

fail() {
  echo "FAIL: $*"
  local file
  for file in "$QV_WORK"/agent-*.log; do
    [ -f "$file" ] || continue
    echo "=== ${file##*/} (last 25 lines)"
    tail -n 25 "$file"
  done
  for file in "$QV_WORK"/leaks-*; do
    [ -f "$file" ] || continue
    echo "=== ${file##*/} (last 40 lines)"
    tail -n 40 "$file"
  done
  exit 1
}

# Starts `quorvin run` (start N) in the namespace and the sandbox, under the checker unless
# told "plain".
agent_start() {
  local n=$1 checker=()
  if [ "${2:-}" = plain ]; then
    :
  elif [ "$tool" = valgrind ]; then
    checker=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,possible
      --errors-for-leak-kinds=definite --num-callers=30 "--log-file=$QV_WORK/leaks-$n.txt")
  else
    checker=(env "ASAN_OPTIONS=detect_leaks=1:log_path=$QV_WORK/leaks-$n")
  fi
  ip netns exec "$QV_NS" "$QV_SANDBOX" "$QV_SANDBOX_STATE" -- \
    env PATH="$QV_FAKEBIN:$PATH" "${checker[@]}" "$QV_EXE_INSIDE" run \
    >"$QV_WORK/agent-$n.out" 2>"$QV_WORK/agent-$n.log" </dev/null &
  agent_pid=$!
}

# SIGTERM to the agent; it must exit with status 0. The checker's report comes at the exit.
agent_stop() {
  kill -TERM "$agent_pid"
  local status=0
  wait "$agent_pid" || status=$?
  [ "$status" = 0 ] || fail "start $1 exited with status $status after SIGTERM"
}

log_of() { echo "$QV_WORK/agent-$1.log"; }
expect_log() { # START REGEX TIMEOUT [COUNT]
  qv_wait_log "$(log_of "$1")" "$2" "$3" "${4:-1}" || fail "start $1 never logged /$2/ (${4:-1} times)"
}

# "definite_bytes definite_blocks errors" from the checker's report of start N.
leak_figures() {
  local n=$1
  if [ "$tool" = valgrind ]; then
    local report=$QV_WORK/leaks-$n.txt
    [ -s "$report" ] || { echo "none"; return; }
    local bytes blocks errors
    if grep -q "All heap blocks were freed" "$report"; then
      bytes=0 blocks=0
    else
      bytes=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\1/p' "$report" | tr -d ,)
      blocks=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes in \([0-9,]*\) blocks.*/\2/p' "$report" | tr -d ,)
    fi
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$report" | tail -n 1 | tr -d ,)
    echo "${bytes:-?} ${blocks:-?} ${errors:-?}"
  else
    # LeakSanitizer writes its report to leaks-N.PID only when something leaked; "direct"
    # leaks are the blocks nothing points to any more (valgrind's "definitely lost").
    local bytes=0 blocks=0 report
    for report in "$QV_WORK"/leaks-"$n".*; do
      [ -f "$report" ] || continue
      bytes=$((bytes + $(awk '/^Direct leak of/ { s += $4 } END { print s + 0 }' "$report")))
      blocks=$((blocks + $(awk '/^Direct leak of/ { s += $7 } END { print s + 0 }' "$report")))
    done
    echo "$bytes $blocks -"
  fi
}

report_start() { # N WHAT
  local figures bytes blocks errors
  figures=$(leak_figures "$1")
  [ "$figures" != none ] || fail "start $1: no report from $tool"
  read -r bytes blocks errors <<<"$figures"
  echo "[figure] leak check ($tool), start $1 ($2): definitely lost $bytes bytes in $blocks blocks, memcheck errors $errors"
  if [ "$tool" = valgrind ]; then
    sed -n 's/^==[0-9]*== *\(in use at exit:.*\|total heap usage:.*\)/[figure]   \1/p' \
      "$QV_WORK/leaks-$1.txt"
  fi
  [ "$bytes" = 0 ] || fail "start $1: $bytes bytes definitely lost"
}

begin=$SECONDS
qv_netns_create
qv_platform_start --install-key "$KEY" || fail "the platform did not start"
qv_agent_prepare "$KEY" 2 3 DEBUG

# Enrolment runs without the checker: under valgrind the TLS handshake with the platform can
# take longer than the platform waits for it. The checked start enrols again at its start and
# exercises the same code.
echo "--- start 1 (no checker): enrols and writes the certificates"
agent_start 1 plain
expect_log 1 "\[quorvin\.agent\] INFO: Registration successful" 60
expect_log 1 "MQTT cert material written to /etc/orlimo/quorvin/mqtt$" 30
expect_log 1 "\[quorvin\.agent\] DEBUG: Heartbeat sent$" 60
agent_stop 1
qv_device_id >/dev/null || fail "no device id"

echo "--- start 2: connects; $restarts broker restarts, $pings PING and $configs CONFIG_UPDATE after each"
agent_start 2
expect_log 2 "\[quorvin\.mqtt\] INFO: Subscribed to orlimo/quorvin/$QV_DEVICE/commands$" 180
sent_pings=0 sent_configs=0
send_commands() {
  local i
  for ((i = 0; i < pings; i++)); do
    sent_pings=$((sent_pings + 1))
    qv_console send "$QV_DEVICE" ping --id "leak-ping-$sent_pings" >/dev/null ||
      fail "console send ping failed"
    expect_log 2 "Handling command: PING \(command_id=leak-ping-$sent_pings\)$" 120
  done
  for ((i = 0; i < configs; i++)); do
    sent_configs=$((sent_configs + 1))
    # Alternates between two values, so each one changes the record.
    qv_console send "$QV_DEVICE" config "{\"heartbeat_interval_seconds\": $((2 + sent_configs % 2))}" \
      >/dev/null || fail "console send config failed"
    expect_log 2 "Handling command: CONFIG_UPDATE " 120 "$sent_configs"
  done
}
send_commands
for ((r = 1; r <= restarts; r++)); do
  "$QV_ROOT/scripts/platform" restart-broker "$QV_STATE" >/dev/null || fail "restart-broker failed"
  expect_log 2 "\[quorvin\.mqtt\] WARNING: Unexpected MQTT disconnect" 120 "$r"
  expect_log 2 "\[quorvin\.mqtt\] INFO: Subscribed to orlimo/quorvin/$QV_DEVICE/commands$" 180 $((r + 1))
  send_commands
done
agent_stop 2
report_start 2 "$restarts broker restarts, $sent_pings PINGs, $sent_configs CONFIG_UPDATEs"
echo "[figure] leak check ($tool): $restarts reconnects, $sent_pings PINGs and $sent_configs CONFIG_UPDATEs handled in $((SECONDS - begin)) s"
echo "PASS"
