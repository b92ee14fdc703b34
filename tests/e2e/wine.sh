#!/usr/bin/env bash
# The Windows agent's journey under Wine: quorvin.exe against the development platform, both in
# a network namespace of their own; Wine (its server and every Windows process) also in a
# private mount namespace whose certificate bundle holds the platform's CA, which Wine reads
# into the Windows ROOT store of each process.
#
# usage: tests/e2e/wine.sh QUORVIN_EXE QUORVIN_NEXT_EXE FAKE_PING_EXE DEVPLATFORM WINE64
#   enrol, restart, heartbeat, inventory and the sweep, PING, CONFIG_UPDATE, UPDATE to the next build
#   (exit 85, swap of the running image at the next start), Ctrl-C (SIGINT) stops with 0;
#   then the service under Wine's service manager (sc create, start → RUNNING, heartbeat, its
#   log file, stop → STOPPED with exit code 0, delete).
# Exit status 0 passed, 1 failed, 77 skipped (not root, no namespaces).
set -uo pipefail

[ $# -eq 5 ] || { sed -n '7,10p' "$0" >&2; exit 2; }
QV_QUORVIN=$(realpath "$1")
QV_QUORVIN_NEXT=$(realpath "$2")
FAKE_PING=$(realpath "$3")
QV_DEVPLATFORM=$(realpath "$4")
WINE=$5
WINESERVER=$(dirname "$WINE")/wineserver
QV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/testbed.sh
. "$QV_ROOT/scripts/lib/testbed.sh"
# shellcheck source=wine-lib.sh
. "$QV_ROOT/tests/e2e/wine-lib.sh"

qv_require_namespaces

KEY=wine-install-key-$RANDOM$RANDOM

cleanup() {
  wine_stop
  qv_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
qv_init

PREFIX=$QV_WORK/wine
# The agent's folders inside the prefix: PROGRAMDATA is C:\ProgramData there.
QV_DATA=$PREFIX/drive_c/ProgramData/Orlimo/Quorvin
QV_EXE=$PREFIX/drive_c/Program\ Files/Quorvin/quorvin.exe
EXE_INSIDE='C:\Program Files\Quorvin\quorvin.exe'

step() { echo "--- $*"; }

fail() {
  echo "FAIL: $*"
  local log
  for log in "$QV_WORK"/agent-*.log "$QV_DATA/logs/quorvin.log"; do
    [ -f "$log" ] || continue
    echo "=== ${log##*/} (last 40 lines but the heartbeats)"
    grep -vE "Published HEARTBEAT|Heartbeat sent" "$log" | tail -n 40
  done
  echo "=== exits"
  cat "$QV_WORK/exits"
  echo "=== log files in the prefix"
  find "$PREFIX/drive_c" -name "quorvin*.log" -printf "%TT %s %p\n" 2>/dev/null
  # Where each quorvin.exe and Wine's driver host are, thread by thread (winedbg reads the
  # MinGW symbols).
  if [ -n "$WINE_HOLDER" ]; then
    echo "=== threads of quorvin.exe and winedevice.exe"
    timeout 60 nsenter -t "$WINE_HOLDER" -n -m -r -- env WINEPREFIX="$PREFIX" WINEARCH=win64 \
      "$WINE" winedbg --command "bt all" </dev/null 2>&1 |
      awk '/^Backtracing for thread/ { show = /quorvin\.exe|winedevice/ } show' |
      grep -vE "^ +[0-9]+ .* in (ntdll|kernelbase|kernel32) " | head -n 160
  fi
  echo "=== platform.log (last 15 lines)"
  tail -n 15 "$QV_STATE/platform.log" 2>/dev/null
  exit 1
}
expect_log() { # RUN REGEX [TIMEOUT]
  qv_wait_log "$QV_WORK/agent-$1.log" "$2" "${3:-60}" || fail "start $1 never logged /$2/"
}
expect_message() { # MARK TIMEOUT CONDITION WHAT
  msg=$(qv_wait_message "$1" "$2" "$3") || fail "no $4 within $2 s"
}
expect_json() { # FILTER WHAT
  [ "$(jq -r "$1" <<<"$msg")" = true ] || fail "$2: $(cut -c1-600 <<<"$msg")"
}

# Ctrl-C (SIGINT to the Wine process) once the agent's loop runs, after the start's sweep (a
# stop during the sweep waits for it): exit status 0.
expect_ctrl_c_stop() {
  local run status
  run=$(qv_run)
  expect_log "$run" "\[quorvin\.agent\] DEBUG: Heartbeat sent" 150
  expect_log "$run" "\[quorvin\.discovery\] INFO: Found [0-9]+ alive hosts on " 150
  local sent
  sent=$(date +%s.%N)
  kill -INT "$(qv_agent_pid)"
  status=$(qv_wait_exit "$run" 30) || fail "the agent did not stop after Ctrl-C"
  [ "$status" = 0 ] || fail "exit status $status after Ctrl-C"
  expect_log "$run" "\[quorvin\.agent\] INFO: Signal 2 received — shutting down" 5
  # Measured, not held to a bound: the time includes Wine's own teardown of the process.
  echo "    start $run stopped with status 0, $(awk -v a="$sent" -v b="$(qv_exit_time_of "$run")" \
    'BEGIN { printf "%.2f", b - a }') s after Ctrl-C"
}

# The supervisor, as testbed.sh's, starting quorvin.exe under Wine.
wine_supervisor_start() {
  (
    trap '' INT
    run=0
    while [ ! -e "$QV_WORK/stop" ]; do
      run=$((run + 1))
      # exec all the way down: the PID is the Windows process's, which gets Ctrl-C on SIGINT.
      (exec nsenter -t "$WINE_HOLDER" -n -m -r -- env "${WINE_SETTINGS[@]}" "$WINE" "$EXE_INSIDE" run) \
        >"$QV_WORK/agent-$run.out" 2>"$QV_WORK/agent-$run.log" </dev/null &
      pid=$!
      echo "$pid" >"$QV_WORK/agent.pid.tmp"
      mv "$QV_WORK/agent.pid.tmp" "$QV_WORK/agent.pid"
      echo "$run" >"$QV_WORK/agent.run"
      status=0
      wait "$pid" || status=$?
      echo "$run $status $(date +%s.%N)" >>"$QV_WORK/exits"
      [ -e "$QV_WORK/stop" ] || sleep 1
    done
  ) &
  QV_SUPERVISOR_PID=$!
  qv_wait_run 1 10
}

export DEVPLATFORM_BIN=$QV_DEVPLATFORM
qv_netns_create lan
qv_platform_start --install-key "$KEY" || fail "the platform did not start"

step "Wine in the namespace, trusting the platform's CA through the ROOT store"
wine_start "$FAKE_PING"
mkdir -p "$(dirname "$QV_EXE")"
cp "$QV_QUORVIN" "$QV_EXE"
VERSION=$(wine_env "$WINE" "$EXE_INSIDE" --version </dev/null 2>/dev/null | tr -d '\r' |
  awk '{ print $3 }')
NEXT_VERSION=$(wine_env "$WINE" "$QV_QUORVIN_NEXT" --version </dev/null 2>/dev/null |
  tr -d '\r' | awk '{ print $3 }')
[ -n "$VERSION" ] && [ -n "$NEXT_VERSION" ] || fail "no versions: '$VERSION' '$NEXT_VERSION'"
echo "    quorvin.exe $VERSION, next build $NEXT_VERSION"

mkdir -p "$QV_DATA"
jq -n --arg key "$KEY" --arg api "https://localhost:$QV_API_PORT" \
  '{api_url: $api, install_key: $key, company_name: "Example Widgets Ltd",
    contact_name: "Dana Example", contact_email: "it@example.test",
    heartbeat_interval: 2, telemetry_interval: 3, discovery_interval: 3600,
    log_level: "DEBUG", update_channel: "stable", auto_update_enabled: true,
    update_manifest_base_url: ($api + "/downloads/quorvin")}' >"$QV_DATA/config.json"

step "first start: enrols over HTTPS"
qv_watch_start || fail "the console's watch did not subscribe"
wine_supervisor_start || fail "the supervisor did not start the agent"
expect_log 1 "\[quorvin\.agent\] INFO: Registration successful"
qv_device_id 30 >/dev/null || fail "no device id"
expect_log 1 "\[quorvin\.agent\] INFO: Quorvin Agent v$VERSION starting \(device: $QV_DEVICE\)"
for pem in client.crt client.key ca.pem; do
  qv_check [ -s "$QV_DATA/mqtt/$pem" ] -- "$pem written"
done
qv_check grep -q $'\r$' "$QV_DATA/mqtt/client.crt" -- "PEM lines end in CR LF"
expect_ctrl_c_stop

step "second start: the mutual-TLS session, heartbeat and inventory"
qv_wait_run 2 15 || fail "not started again"
expect_log 2 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker"
mark=0
expect_message "$mark" 60 "$(qv_is_type HEARTBEAT)" "heartbeat"
expect_json ".message.payload.quorvin_version == \"$VERSION\" and .message.payload.status == \"ONLINE\"" \
  "heartbeat version and status"
expect_json '.message.payload.platform == "win32" and (.message.payload.os_version | startswith("Windows"))' \
  "a Windows inventory"
expect_message "$mark" 60 "$(qv_is_type TELEMETRY)" "telemetry"
expect_message "$mark" 150 "$(qv_is_type DISCOVERY)" "discovery"
expect_json "[.message.payload.devices[].ip_address] == $(printf '%s\n' "${QV_LAN_NEIGHBOURS[@]}" | jq -R . | jq -sc .)" \
  "discovery lists the neighbours"
expect_json '[.message.payload.devices[] | select(.ip_address == "10.213.7.20")][0].hostname == "printer.lan.test"' \
  "discovery names the printer"

step "PING and PONG"
mark=$(qv_mark)
qv_console send "$QV_DEVICE" ping --id wine-ping-1 >/dev/null || fail "console send ping failed"
expect_message "$mark" 30 "$(qv_is_type PONG) and .message.payload.request_id == \"wine-ping-1\"" \
  "PONG"

step "CONFIG_UPDATE"
qv_console send "$QV_DEVICE" config '{"telemetry_interval_seconds": "120", "nonsense": 1}' \
  --id wine-cfg-1 >/dev/null || fail "console send config failed"
expect_message "$mark" 30 "$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"wine-cfg-1\"" \
  "result of CONFIG_UPDATE"
expect_json '.message.payload.status == "SUCCESS" and .message.payload.detail.rejected_paths == ["nonsense"]' \
  "CONFIG_UPDATE result"
qv_check jq -e '.telemetry_interval == 120' "$QV_DATA/config.json" -- "config.json holds the setting"

step "UPDATE to $NEXT_VERSION: staged, exit 85, the running image swapped at the next start"
dir=$QV_STATE/releases/stable/$NEXT_VERSION
mkdir -p "$dir"
cp "$QV_QUORVIN_NEXT" "$dir/windows.tmp"
mv "$dir/windows.tmp" "$dir/windows"
mark=$(qv_mark)
qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id wine-update-1 >/dev/null ||
  fail "console send update failed"
expect_message "$mark" 90 "$(qv_is_event UPDATE_STAGED)" "UPDATE_STAGED"
status=$(qv_wait_exit 2 60) || fail "the agent did not exit after staging"
[ "$status" = 85 ] || fail "exit status $status after staging, not 85"
echo "    exited with 85"
qv_wait_run 3 15 || fail "not started after 85"
expect_log 3 "\[quorvin\.service\] INFO: Pending update $NEXT_VERSION applied"
# On Windows the start that swapped hands over by exiting with 85 once more: the service
# manager (here the supervisor) starts the new file.
status=$(qv_wait_exit 3 60) || fail "the swapping start did not hand over"
[ "$status" = 85 ] || fail "exit status $status after the swap, not 85"
echo "    the swapping start handed over with 85"
qv_check cmp -s "$QV_EXE" "$QV_QUORVIN_NEXT" -- "the executable is the new build"
qv_wait_run 4 15 || fail "not started again"
expect_log 4 "\[quorvin\.agent\] INFO: Quorvin Agent v$NEXT_VERSION starting \(device: $QV_DEVICE\)"
expect_message "$mark" 120 "$(qv_is_event UPDATE_APPLIED)" "UPDATE_APPLIED"
expect_json ".message.payload.version == \"$NEXT_VERSION\" and .message.payload.running_version == \"$NEXT_VERSION\"" \
  "UPDATE_APPLIED from the new version"
expect_message "$mark" 60 "$(qv_is_type HEARTBEAT) and .message.payload.quorvin_version == \"$NEXT_VERSION\"" \
  "heartbeat of $NEXT_VERSION"
touch "$QV_WORK/stop"
expect_ctrl_c_stop
qv_supervisor_stop || fail "the supervisor did not end"

step "the service under Wine's service manager: RUNNING, its own log file, STOP with status 0"
# A service has no console: its records go to the log file in the data folder.
SERVICE_LOG=$QV_DATA/logs/quorvin.log
service_log() { # REGEX TIMEOUT
  qv_wait_log "$SERVICE_LOG" "$1" "$2" || fail "the service never logged /$1/"
}
wine_sc create orlimo-quorvin binPath= "\"$EXE_INSIDE\" run" start= demand || fail "sc create: $sc_out"
mark=$(qv_mark)
wine_sc start orlimo-quorvin || fail "sc start: $sc_out"
wine_wait_service_state RUNNING 30 || fail "the service is not RUNNING: $sc_out"
echo "    RUNNING"
service_log "\[quorvin\.agent\] INFO: Quorvin Agent v$NEXT_VERSION starting \(device: $QV_DEVICE\)" 60
expect_message "$mark" 90 "$(qv_is_type HEARTBEAT) and .message.payload.quorvin_version == \"$NEXT_VERSION\"" \
  "heartbeat from the service"
# As with Ctrl-C, STOP once the start's sweep is over.
service_log "\[quorvin\.discovery\] INFO: Found [0-9]+ alive hosts on " 150
stop_sent=$(date +%s.%N)
wine_sc stop orlimo-quorvin || fail "sc stop: $sc_out"
wine_wait_service_state STOPPED 30 || fail "the service did not stop: $sc_out"
# An upper bound (the state is polled every half second, each query a Wine process of its own).
stop_seconds=$(awk -v a="$stop_sent" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
grep -qE "WIN32_EXIT_CODE +: +0 " <<<"$sc_out" || fail "stopped with an error: $sc_out"
service_log "\[quorvin\.agent\] INFO: Signal 15 received — shutting down" 5
service_log "\[quorvin\.agent\] INFO: Quorvin Agent stopped" 5
echo "    STOPPED with exit code 0, seen within $stop_seconds s of the STOP"
wine_sc delete orlimo-quorvin || fail "sc delete: $sc_out"
echo "PASS"
