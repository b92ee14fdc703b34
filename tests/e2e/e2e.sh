#!/usr/bin/env bash
# End-to-end tests: the real quorvin binary against the development platform, both inside a
# network namespace of their own, the agent also in its private mount namespace.
#
# usage: tests/e2e/e2e.sh SCENARIO QUORVIN QUORVIN_NEXT DEVPLATFORM
#   journey         enrol and connect in one start, report, PING, CONFIG_UPDATE, REBOOT, UPDATE
#                   to the next build: exit 85, swap, the new build runs in the same process; a
#                   failed swap, SIGTERM, status
#   wrong-key       a refused install key, retried at every heartbeat until the platform's key
#                   is fixed; the agent then connects without a restart
#   broker-restart  the broker restarts under a connected agent: a heartbeat right after the
#                   reconnection, and commands flow again
#   foreign-topics  a device's certificate publishing on another device's topics
#   periodic-update the periodic update check (a minute after start) stages the next build;
#                   exit 85, swap, the new version runs
#   signed-update   the agent pins the platform's update key; a manifest signed by hand and
#                   then tampered with is refused (failure result, UPDATE_FAILED, the old
#                   version runs on); the genuine signed manifest goes through
#   rollback        the next build cannot reach the broker within its trial: rolled back, the
#                   previous build reports UPDATE_FAILED stage health and does not stage it again
#   rollback-kills  the next build killed three times during its start: rolled back at the fourth
#   preflight       an artefact that is no program, published as the next version: the UPDATE
#                   is refused at the pre-flight (FAILED, UPDATE_FAILED stage preflight), nothing
#                   is staged, the old build runs on and the periodic check does not stage it
#   unattended-install  `quorvin install` with its answers as options and the key on standard
#                   input, systemd through a stand-in systemctl: a wrong key exits 1 and leaves
#                   config.json as it was; the platform's key enrols and installs the service;
#                   then doctor passes every check and status --json shows the enrolment
# Exit status 0 passed, 1 failed, 77 skipped (not root, no namespaces).
set -uo pipefail

[ $# -eq 4 ] || { sed -n '5,28p' "$0" >&2; exit 2; }
scenario=$1
QV_QUORVIN=$(realpath "$2")
QV_QUORVIN_NEXT=$(realpath "$3")
QV_DEVPLATFORM=$(realpath "$4")
QV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/sandbox.sh
. "$QV_ROOT/scripts/lib/sandbox.sh"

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
  qv_watch_start || fail "the console's watch did not subscribe"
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

journey() {
  qv_netns_create lan
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"

  step "first start: enrols, writes the PEMs, connects at once"
  qv_agent_prepare "$KEY" 2 3 DEBUG
  qv_watch_start || fail "the console's watch did not subscribe"
  qv_supervisor_start || fail "the supervisor did not start the agent"
  expect_log 1 "\[quorvin\.agent\] INFO: Registration successful"
  expect_log 1 "MQTT cert material written to /etc/orlimo/quorvin/mqtt$"
  expect_log 1 "\[quorvin\.mqtt\] INFO: No MQTT endpoint configured yet — the session starts once enrolment provides one$"
  qv_device_id >/dev/null || fail "no device id"
  expect_log 1 "^[0-9-]{10} [0-9:]{8} \[quorvin\.agent\] INFO: Quorvin Agent v$VERSION starting \(device: $QV_DEVICE\)$"
  qv_check [ "$(stat -c %a "$QV_DATA/mqtt")" = 700 ] -- "mqtt folder mode"
  local pem
  for pem in client.crt client.key ca.pem; do
    qv_check [ "$(stat -c %a "$QV_DATA/mqtt/$pem")" = 600 ] -- "mode of $pem"
  done
  qv_check [ -f "$QV_STATE/devices/$QV_DEVICE.json" ] -- "the platform recorded the device"
  qv_check jq -e '.mqtt_endpoint == "localhost" and .mqtt_port == 8883
      and .mqtt_key_path == "/etc/orlimo/quorvin/mqtt/client.key"' "$QV_DATA/config.json" \
    -- "endpoint and paths stored in config.json"
  expect_log 1 "\[quorvin\.agent\] INFO: Enrolment stored new MQTT settings — starting a new MQTT session$"
  qv_check [ -z "$(grep "restart the agent" "$(log_of 1)")" ] -- "no advice to restart the agent"

  step "heartbeat on connection, telemetry, discovery"
  expect_heartbeat_on_connection 1 1
  qv_check [ "$(qv_run)" = 1 ] -- "the first start is still running"
  local mark=0
  expect_message "$mark" 30 "$(qv_is_type HEARTBEAT)" "heartbeat"
  expect_json '.message.payload | keys_unsorted[:2] == ["quorvin_version", "status"]' \
    "heartbeat payload starts with quorvin_version and status"
  expect_json ".message.payload.quorvin_version == \"$VERSION\" and .message.payload.status == \"ONLINE\"" \
    "heartbeat version and status"
  expect_json '.message.v == 1 and (.message.ts | test("\\+00:00$")) and .topic == "orlimo/quorvin/" + .message.device_id + "/heartbeat"' \
    "heartbeat envelope and topic"
  expect_message "$mark" 30 "$(qv_is_type TELEMETRY)" "telemetry"
  expect_message "$mark" 60 "$(qv_is_type DISCOVERY)" "discovery"
  local ip
  for ip in "${QV_LAN_NEIGHBOURS[@]}"; do
    expect_json "[.message.payload.devices[] | select(.ip_address == \"$ip\")] | length == 1" \
      "discovery lists $ip"
  done
  expect_json '[.message.payload.devices[] | select(.ip_address == "10.213.7.20")][0].hostname == "printer.lan.test"' \
    "discovery names the printer"
  expect_json '[.message.payload.devices[].ip_address | startswith("10.213.7.")] | all' \
    "discovery stays in the namespace's /24"

  step "PING and PONG"
  expect_pong e2e-ping-1
  expect_log 1 "\[quorvin\.agent\] INFO: Handling command: PING \(command_id=e2e-ping-1\)$"

  step "CONFIG_UPDATE and its result"
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" config '{"telemetry_interval_seconds": "120", "api_url": "x"}' \
    --id e2e-cfg-protected >/dev/null || fail "console send config failed"
  expect_message "$mark" 30 "$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-cfg-protected\"" \
    "result of a protected patch"
  expect_json '.message.payload.status == "FAILED" and .message.payload.message == "Patch touches protected path(s): ['"'"'api_url'"'"']"' \
    "protected path refused"
  qv_console send "$QV_DEVICE" config '{"telemetry_interval_seconds": "120", "thresholds": {"cpu_percent": 80}, "nonsense": 1}' \
    --id e2e-cfg-1 >/dev/null || fail "console send config failed"
  expect_message "$mark" 30 "$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-cfg-1\"" \
    "result of CONFIG_UPDATE"
  expect_json '.message.payload | .command == "CONFIG_UPDATE" and .status == "SUCCESS" and .message == "Applied 2 key(s)"
      and .detail.effective == {"telemetry_interval_seconds": 120, "thresholds.cpu_percent": 80}
      and .detail.rejected_paths == ["nonsense"]' "CONFIG_UPDATE result"
  qv_check jq -e '.telemetry_interval == 120 and .threshold_cpu_percent == 80 and .api_url == "https://localhost:8443"' \
    "$QV_DATA/config.json" -- "config.json holds the applied settings"

  step "REBOOT reaches only the stand-in shutdown"
  qv_console send "$QV_DEVICE" reboot --id e2e-reboot >/dev/null || fail "console send reboot failed"
  expect_log 1 "\[quorvin\.agent\] WARNING: Reboot command received — rebooting in 5 seconds$"
  qv_wait_log "$QV_WORK/reboots" '^-r \+0$' 15 || fail "the stand-in shutdown was not called with -r +0"
  qv_check kill -0 "$(qv_agent_pid)" -- "the agent runs on after REBOOT"

  step "UPDATE to $NEXT_VERSION: staged, exit 85, swapped at the next start, which runs it"
  qv_publish_release stable "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-update-1 >/dev/null ||
    fail "console send update failed"
  local result
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-update-1\""
  expect_message "$mark" 30 "$result and .message.payload.status == \"IN_PROGRESS\"" "IN_PROGRESS"
  expect_json ".message.payload.message == \"Applying update to $NEXT_VERSION\"" "IN_PROGRESS text"
  expect_message "$mark" 60 "$(qv_is_event UPDATE_STAGED)" "UPDATE_STAGED"
  expect_message "$mark" 60 "$result and .message.payload.status == \"SUCCESS\"" "SUCCESS"
  expect_json ".message.payload.message == \"Staged $NEXT_VERSION; restarting for swap\" and (.message.payload.detail.staged_at | test(\"Z$\"))" \
    "SUCCESS text and staged_at"
  expect_log 1 "\[quorvin\.updater\] INFO: Signed manifest https://localhost:$QV_API_PORT/downloads/quorvin/stable/manifest\.json accepted \(serial [0-9]+, expires [0-9-]{10}T[0-9:]{8}Z\)$"
  local status
  status=$(qv_wait_exit 1 30) || fail "the agent did not exit after staging"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  echo "    exited with 85"
  qv_wait_run 2 15 || fail "the supervisor did not start the agent after 85"
  local pid
  pid=$(qv_agent_pid)
  expect_log 2 "\[quorvin\.agent\] INFO: Quorvin Agent v$VERSION starting"
  expect_log 2 "\[quorvin\.service\] INFO: Applying pending update $NEXT_VERSION \(staged at /etc/orlimo/quorvin/updates/pending/"
  expect_log 2 "\[quorvin\.service\] INFO: Pending update $NEXT_VERSION applied$"
  expect_log 2 "\[quorvin\.agent\] INFO: Starting the executable now in place$"
  expect_log 2 "\[quorvin\.agent\] INFO: Quorvin Agent v$NEXT_VERSION starting \(device: $QV_DEVICE\)$"
  expect_log 2 "\[quorvin\.service\] INFO: Update $NEXT_VERSION is on trial until its first broker connection \(start 1 of 3\)$"
  expect_message "$mark" 60 "$(qv_is_event UPDATE_APPLIED)" "UPDATE_APPLIED"
  expect_json ".message.payload | keys_unsorted == [\"event_type\", \"version\", \"running_version\"] and .version == \"$NEXT_VERSION\" and .running_version == \"$NEXT_VERSION\"" \
    "UPDATE_APPLIED payload"
  expect_message "$mark" 30 "$(qv_is_type HEARTBEAT) and .message.payload.quorvin_version == \"$NEXT_VERSION\"" \
    "heartbeat of $NEXT_VERSION"
  expect_log 2 "\[quorvin\.service\] INFO: Update $NEXT_VERSION passed its trial: connected to the broker$"
  qv_check [ "$(qv_run)" = 2 ] -- "no restart: the same start runs $NEXT_VERSION"
  qv_check [ "$(qv_agent_pid)" = "$pid" ] -- "the same process"
  qv_check cmp -s "/proc/$pid/exe" "$QV_QUORVIN_NEXT" -- "process $pid runs the new build"
  echo "    process $pid runs $NEXT_VERSION"
  qv_check [ "$(grep -c "UPDATE_APPLIED" "$QV_WORK/messages.jsonl")" = 1 ] -- "UPDATE_APPLIED published once"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN_NEXT" -- "the executable is the new build"
  qv_check cmp -s "$QV_EXE.bak" "$QV_QUORVIN" -- "the backup is the previous build"
  qv_check [ "$(stat -c %a "$QV_EXE")" = 755 ] -- "the new executable's mode"
  qv_check jq -e '.pending_update == null' "$QV_DATA/config.json" -- "pending record cleared"
  qv_check [ ! -e "$QV_DATA/update_trial.json" ] -- "the trial record is gone after the trial"
  expect_pong e2e-ping-2

  step "a staged file that is missing at start: UPDATE_FAILED, stage swap"
  touch "$QV_WORK/hold"
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-update-2 >/dev/null ||
    fail "console send update failed"
  status=$(qv_wait_exit 2 60) || fail "the agent did not exit after staging again"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  local staged
  staged=$(jq -r '.pending_update.artifact_path' "$QV_DATA/config.json")
  [[ "$staged" == /etc/orlimo/quorvin/updates/pending/* ]] || fail "pending record: $staged"
  rm -f "$QV_UPPER/${staged#/etc/}"
  rm -f "$QV_WORK/hold"
  qv_wait_run 3 15 || fail "not started again"
  expect_log 3 "\[quorvin\.agent\] ERROR: Pending update failed to apply: swap failed: Staged update not found: $staged$"
  expect_message "$mark" 60 "$(qv_is_event UPDATE_FAILED)" "UPDATE_FAILED"
  expect_json ".message.payload.stage == \"swap\" and (.message.payload.reason | startswith(\"swap failed: Staged update not found: \"))" \
    "UPDATE_FAILED payload"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN_NEXT" -- "the executable is untouched by the failed swap"
  expect_log 3 "Quorvin Agent v$NEXT_VERSION starting"
  qv_check [ ! -e "$QV_DATA/update_trial.json" ] -- "no trial after a failed swap"

  step "SIGTERM: exit 0 within a second or two"
  expect_log 3 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$"
  touch "$QV_WORK/stop"
  expect_clean_stop
  qv_supervisor_stop || fail "the supervisor did not end"
  expect_log 3 "\[quorvin\.agent\] INFO: Signal 15 received — shutting down$"
  expect_log 3 "\[quorvin\.agent\] INFO: Quorvin Agent stopped$"
  local run
  for run in 1 2 3; do expect_log_layout "$run"; done

  step "quorvin status after the journey"
  local report
  report=$(qv_agent_once status) || fail "quorvin status failed"
  local line
  for line in "  Version:    $NEXT_VERSION" "  Device ID:  $QV_DEVICE" \
    "  API URL:    https://localhost:8443" "  MQTT:       localhost:8883" "  MQTT certs: on disk" \
    "  Company:    Example Widgets Ltd" "  Contact:    Dana Example <it@example.test>" \
    "  Config:     /etc/orlimo/quorvin/config.json" "  Config exists: True" \
    "  Update channel: stable" "  Auto-update:    enabled" "  Check interval: 360 minutes"; do
    grep -qxF -- "$line" <<<"$report" || fail "status lacks the line '$line': $report"
  done
  ! grep -q "Pending update" <<<"$report" || fail "status shows a pending update"
}

wrong_key() {
  qv_netns_create
  qv_platform_start --install-key "platform-key-$RANDOM" || fail "the platform did not start"
  step "a wrong install key: refused, retried at each heartbeat, the agent runs on"
  qv_agent_prepare "$KEY" 2 60 DEBUG
  qv_watch_start || fail "the console's watch did not subscribe"
  qv_supervisor_start || fail "the supervisor did not start the agent"
  expect_log 1 "\[quorvin\.agent\] ERROR: Registration failed \(HTTP 403\): \{"
  expect_log 1 "\[quorvin\.agent\] WARNING: Registration failed — will retry on next heartbeat$"
  expect_log 1 "Registration failed \(HTTP 403\)" 30 3
  qv_check [ ! -e "$QV_DATA/mqtt/client.key" ] -- "no key written after a refusal"
  qv_check [ "$(qv_run)" = 1 ] -- "the agent runs on"
  step "the platform's key fixed: the next heartbeat enrols"
  printf '%s\n' "$KEY" >"$QV_STATE/install_key.new"
  chmod 0600 "$QV_STATE/install_key.new"
  mv "$QV_STATE/install_key.new" "$QV_STATE/install_key"
  expect_log 1 "\[quorvin\.agent\] INFO: Registration successful" 30
  expect_log 1 "MQTT cert material written to /etc/orlimo/quorvin/mqtt$"
  qv_device_id >/dev/null || fail "no device id"
  local refusals beats
  refusals=$(grep -c "Registration failed (HTTP 403)" "$(log_of 1)")
  beats=$(grep -c "Heartbeat sent" "$(log_of 1)")
  expect_log 1 "DEBUG: Heartbeat sent$" 30 $((beats + 2))
  qv_check [ "$(grep -c "Registration failed (HTTP 403)" "$(log_of 1)")" = "$refusals" ] -- \
    "no refusal after the key was fixed"
  qv_check [ "$(grep -c "Registration successful" "$(log_of 1)")" = 1 ] -- \
    "no registration after the one that succeeded"
  step "connected in the same start: no restart needed"
  expect_log 1 "\[quorvin\.agent\] INFO: Enrolment stored new MQTT settings — starting a new MQTT session$"
  expect_heartbeat_on_connection 1 1
  expect_pong e2e-after-key
  qv_check [ "$(qv_run)" = 1 ] -- "the agent ran on throughout"
  qv_check [ -z "$(grep "restart the agent" "$(log_of 1)")" ] -- "no advice to restart the agent"
  expect_clean_stop
  expect_log_layout 1
}

broker_restart() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect (heartbeats an hour apart, but one on every connection)"
  enrol_and_connect 3600 60
  expect_heartbeat_on_connection 1 1
  expect_pong e2e-before
  step "the broker restarts: the agent reconnects, a heartbeat at once, commands flow again"
  "$QV_ROOT/scripts/platform" restart-broker "$QV_STATE" >/dev/null || fail "restart-broker failed"
  expect_log 1 "\[quorvin\.mqtt\] WARNING: Unexpected MQTT disconnect \(code [0-9]+\) — will retry$"
  expect_log 1 "\[quorvin\.mqtt\] INFO: Subscribed to orlimo/quorvin/$QV_DEVICE/commands$" 60 2
  expect_heartbeat_on_connection 1 2
  qv_check [ "$(grep -c "Heartbeat sent" "$(log_of 1)")" = 2 ] -- "one heartbeat per connection"
  expect_pong e2e-after
  qv_check [ "$(qv_run)" = 1 ] -- "the agent ran on through the restart"
  expect_clean_stop
  expect_log_layout 1
}

foreign_topics() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect"
  enrol_and_connect 2 60
  local other=0f0f0f0f-1111-4222-8333-444455556666
  local pub=(mosquitto_pub -h localhost -p "$QV_MQTT_PORT" --cafile "$QV_DATA/mqtt/ca.pem"
    --cert "$QV_DATA/mqtt/client.crt" --key "$QV_DATA/mqtt/client.key" -q 1
    -i "$QV_DEVICE-probe")
  step "a device's certificate publishing on another device's topics: nothing delivered"
  # The platform's console subscribes to everything under the other device, as that device
  # would to its own topics, and waits for the first message.
  local seen=$QV_WORK/other.out
  qv_ns stdbuf -oL mosquitto_sub -h localhost -p "$QV_MQTT_PORT" --cafile "$QV_STATE/ca/ca.pem" \
    --cert "$QV_STATE/console/console.pem" --key "$QV_STATE/console/console.key" \
    -i "e2e-observer-$$" -q 1 -d -v -C 1 -W 60 -t "orlimo/quorvin/$other/#" >"$seen" 2>&1 &
  local observer=$!
  qv_wait_log "$seen" "received SUBACK" 15 || fail "the observer did not subscribe: $(cat "$seen")"
  local mark
  mark=$(qv_mark)
  local topic
  for topic in heartbeat commands event; do
    qv_ns "${pub[@]}" -t "orlimo/quorvin/$other/$topic" -m "{\"type\": \"PING\", \"marker\": \"foreign-$topic\"}" ||
      fail "mosquitto_pub to $topic failed"
  done
  # The same certificate on its own topic reaches the console: the refusal is the access list's.
  qv_ns "${pub[@]}" -t "orlimo/quorvin/$QV_DEVICE/telemetry" -m '{"marker": "own-topic"}' ||
    fail "mosquitto_pub failed"
  expect_message "$mark" 30 '.message.marker == "own-topic"' "the device's message on its own topic"
  # Then the console itself publishes on the other device's topic: had a foreign message got
  # through, it would have reached the observer first.
  qv_ns mosquitto_pub -h localhost -p "$QV_MQTT_PORT" --cafile "$QV_STATE/ca/ca.pem" \
    --cert "$QV_STATE/console/console.pem" --key "$QV_STATE/console/console.key" -q 1 \
    -t "orlimo/quorvin/$other/heartbeat" -m '{"marker": "control"}' || fail "control publish failed"
  wait "$observer" || fail "the observer got nothing: $(cat "$seen")"
  local got
  got=$(grep '^orlimo/' "$seen")
  [ "$got" = "orlimo/quorvin/$other/heartbeat {\"marker\": \"control\"}" ] ||
    fail "the other device's topics saw: $got"
  local foreign
  if foreign=$(qv_wait_message "$mark" 1 '.topic | contains("'"$other"'") and (.message.marker | tostring | startswith("foreign"))'); then
    fail "a foreign message was delivered: $foreign"
  fi
  qv_check [ "$(qv_run)" = 1 ] -- "the agent ran on"
  expect_pong e2e-own-still-works
  expect_clean_stop
}

periodic_update() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  qv_publish_release stable "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  step "enrol and connect, $NEXT_VERSION on the stable channel"
  enrol_and_connect 5 60
  step "the periodic check, a minute after start, stages $NEXT_VERSION; exit 85"
  local mark=0
  expect_log 1 "\[quorvin\.agent\] INFO: Update decision: [A-Za-z]+ \($VERSION → $NEXT_VERSION\): " 120
  expect_message "$mark" 60 "$(qv_is_event UPDATE_STAGED)" "UPDATE_STAGED"
  expect_json ".message.payload.target_version == \"$NEXT_VERSION\"" "UPDATE_STAGED target"
  expect_log 1 "\[quorvin\.updater\] INFO: Signed manifest https://localhost:$QV_API_PORT/downloads/quorvin/stable/manifest\.json accepted \(serial [0-9]+, "
  expect_log 1 "\[quorvin\.agent\] INFO: Exiting with code 85 for pending-update swap$"
  local status
  status=$(qv_wait_exit 1 30) || fail "the agent did not exit after staging"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  step "the next start swaps and runs $NEXT_VERSION at once, which finds nothing newer"
  qv_wait_run 2 15 || fail "not started again"
  expect_message "$mark" 60 "$(qv_is_event UPDATE_APPLIED)" "UPDATE_APPLIED"
  expect_json ".message.payload.version == \"$NEXT_VERSION\" and .message.payload.running_version == \"$NEXT_VERSION\"" \
    "UPDATE_APPLIED payload"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN_NEXT" -- "the executable is the new build"
  mark=$(qv_mark)
  expect_message "$mark" 60 "$(qv_is_type HEARTBEAT) and .message.payload.quorvin_version == \"$NEXT_VERSION\"" \
    "heartbeat of $NEXT_VERSION"
  qv_check [ "$(qv_run)" = 2 ] -- "no restart after the swap"
  qv_check [ -z "$(grep "Update decision" "$(log_of 2)")" ] -- "no update decision on the newest version"
  touch "$QV_WORK/stop"
  expect_clean_stop
  local run
  for run in 1 2; do expect_log_layout "$run"; done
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

preflight() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect"
  enrol_and_connect 5 60
  step "$NEXT_VERSION published as bytes that are no program: refused at the pre-flight"
  { printf '\177NOT'; head -c 65536 /dev/urandom; } >"$QV_WORK/not-a-program"
  qv_publish_release stable "$NEXT_VERSION" "$QV_WORK/not-a-program"
  local mark result
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-preflight >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-preflight\""
  expect_message "$mark" 60 "$(qv_is_event UPDATE_FAILED)" "UPDATE_FAILED"
  expect_json ".message.payload.stage == \"preflight\" and .message.payload.target_version == \"$NEXT_VERSION\"
      and (.message.payload.reason | startswith(\"the staged program could not be started: \"))" \
    "UPDATE_FAILED payload"
  expect_message "$mark" 30 "$result and .message.payload.status == \"FAILED\"" "FAILED result"
  expect_json "(.message.payload.message | startswith(\"Pre-flight failed: \"))" "FAILED result text"
  expect_pong e2e-after-preflight
  qv_check [ "$(qv_run)" = 1 ] -- "the agent runs on, not restarted"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN" -- "the executable is still the old build"
  qv_check test -z "$(ls -A "$QV_DATA/updates/pending" 2>/dev/null)" -- "nothing staged"
  qv_check jq -e '.pending_update == null' "$QV_DATA/config.json" -- "no pending record"
  step "the periodic check, a minute after start, does not stage $NEXT_VERSION again"
  expect_log 1 "\[quorvin\.agent\] INFO: Not staging $NEXT_VERSION: it was rolled back" 120
  qv_check [ "$(qv_run)" = 1 ] -- "no exit for an update"
  touch "$QV_WORK/stop"
  expect_clean_stop
}

signed_update() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  qv_check [ -f "$QV_STATE/update_signing_key.pem" ] -- "the platform published its update key"
  qv_check [ "$(stat -c %a "$QV_STATE/ca/update_signing.key")" = 600 ] -- "the signing key's mode"
  step "enrol and connect; the sandbox pins the platform's update key"
  enrol_and_connect 5 60
  qv_check cmp -s "$QV_DATA/update_signing_key.pem" "$QV_STATE/update_signing_key.pem" -- \
    "the agent's pinned key is the platform's"

  step "a manifest signed by hand (scripts/platform sign), then tampered with"
  # On a channel of its own, pushed by URL: the periodic check on stable finds nothing.
  qv_publish_release signed "$NEXT_VERSION" "$QV_QUORVIN_NEXT"
  local manifest=$QV_STATE/releases/signed/manifest.json
  local base="https://localhost:$QV_API_PORT/downloads/quorvin/signed"
  jq -n --arg v "$NEXT_VERSION" --arg url "$base/$NEXT_VERSION/quorvin-$NEXT_VERSION-linux" \
    --arg sha "$(sha256sum "$QV_QUORVIN_NEXT" | cut -d' ' -f1)" \
    --argjson size "$(stat -c %s "$QV_QUORVIN_NEXT")" \
    '{channel: "signed", latest: $v, artifacts: {linux: {url: $url, sha256: $sha, size_bytes: $size}}}' >"$manifest"
  DEVPLATFORM_BIN=$QV_DEVPLATFORM "$QV_ROOT/scripts/platform" sign "$QV_STATE" "$manifest" \
    --validity 3600 >/dev/null || fail "scripts/platform sign failed"
  qv_check jq -e '(.expires | test("^[0-9-]{10}T[0-9:]{8}Z$")) and .serial > 0' "$manifest" -- \
    "the hand-signed manifest carries expires and serial"
  cp "$manifest" "$QV_WORK/genuine.json"
  cp "$manifest.sig" "$QV_WORK/genuine.sig"
  # The attacker's edit: the digest of another build (the old one), signature left as it was.
  local evil
  evil=$(sha256sum "$QV_QUORVIN" | cut -d' ' -f1)
  jq --arg sha "$evil" '.artifacts.linux.sha256 = $sha' "$QV_WORK/genuine.json" >"$manifest"

  local mark result
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-tampered \
    --manifest-url "$base/manifest.json" >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-tampered\""
  expect_message "$mark" 30 "$(qv_is_event UPDATE_FAILED)" "UPDATE_FAILED"
  expect_json ".message.payload.stage == \"verify\" and .message.payload.target_version == \"$NEXT_VERSION\"
      and (.message.payload.reason | endswith(\"signature does not verify against the pinned update key\"))" \
    "UPDATE_FAILED payload"
  expect_message "$mark" 30 "$result and .message.payload.status == \"FAILED\"" "FAILED result"
  expect_json "(.message.payload.message | startswith(\"Failed to fetch manifest: Refusing manifest $base/manifest.json: \"))" \
    "FAILED result text"
  expect_pong e2e-after-tampering
  qv_check [ "$(qv_run)" = 1 ] -- "the agent runs on, not restarted"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN" -- "the executable is still the old build"
  qv_check test -z "$(ls -A "$QV_DATA/updates/pending" 2>/dev/null)" -- "nothing staged"
  ! qv_wait_message "$mark" 1 "$(qv_is_event UPDATE_STAGED)" >/dev/null ||
    fail "a tampered manifest reached the staging"

  step "the genuine signed manifest: staged, exit 85, swapped"
  cp "$QV_WORK/genuine.json" "$manifest"
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update "$NEXT_VERSION" --id e2e-signed \
    --manifest-url "$base/manifest.json" >/dev/null ||
    fail "console send update failed"
  result="$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"e2e-signed\""
  expect_message "$mark" 60 "$result and .message.payload.status == \"SUCCESS\"" "SUCCESS"
  local status
  status=$(qv_wait_exit 1 30) || fail "the agent did not exit after staging"
  [ "$status" = 85 ] || fail "exit status $status after staging, not 85"
  qv_check jq -e '.signed > 0' "$QV_DATA/update_manifest_serials.json" -- "the accepted serial is on record"
  qv_wait_run 2 15 || fail "not started again"
  expect_message "$mark" 60 "$(qv_is_event UPDATE_APPLIED)" "UPDATE_APPLIED"
  qv_check cmp -s "$QV_EXE" "$QV_QUORVIN_NEXT" -- "the executable is the new build"
  touch "$QV_WORK/stop"
  expect_clean_stop
}

# A stand-in systemctl first on the agent's PATH: it records its arguments and succeeds, or
# fails for a command named in $QV_WORK/systemctl-fails.
fake_systemctl() {
  cat >"$QV_FAKEBIN/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$QV_WORK/systemctl.calls"
grep -qx "\$1" "$QV_WORK/systemctl-fails" 2>/dev/null && exit 3
exit 0
EOF
  chmod 0755 "$QV_FAKEBIN/systemctl"
  : >"$QV_WORK/systemctl.calls"
}

# `quorvin install ARGS...` in the agent's sandbox, booted with systemd, the key on standard
# input; output in install.out and install.err. KEY ARGS...
install_unattended() {
  local key=$1
  shift
  printf '%s\n' "$key" | qv_ns "$QV_SANDBOX" --systemd "$QV_SANDBOX_STATE" -- \
    env PATH="$QV_FAKEBIN:$PATH" "$QV_EXE_INSIDE" install \
    --api-url "https://localhost:$QV_API_PORT" --install-key-file - \
    --company-name "Example Widgets Ltd" --contact-name "Dana Example" \
    --contact-email it@example.test --non-interactive "$@" \
    >"$QV_WORK/install.out" 2>"$QV_WORK/install.err"
}

unattended_install() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  qv_agent_prepare "$KEY" 60 60
  fake_systemctl
  local unit=$QV_UPPER/systemd/system/orlimo-quorvin.service status

  step "a wrong key: status 1, config.json as it was, no service"
  cp "$QV_DATA/config.json" "$QV_WORK/config.before"
  status=0
  install_unattended "wrong-$KEY" || status=$?
  [ "$status" = 1 ] ||
    fail "status $status for a wrong key: $(cat "$QV_WORK/install.out" "$QV_WORK/install.err")"
  qv_check cmp -s "$QV_DATA/config.json" "$QV_WORK/config.before" -- "config.json changed"
  qv_check [ ! -e "$QV_DATA/device_id" ] -- "a device id written for a refused enrolment"
  qv_check [ ! -e "$QV_DATA/mqtt/client.key" ] -- "a key written for a refused enrolment"
  qv_check [ ! -e "$unit" ] -- "a unit written for a refused enrolment"
  qv_check [ ! -s "$QV_WORK/systemctl.calls" ] -- "systemctl called for a refused enrolment"
  qv_check grep -q "Registration failed (HTTP 403)" "$QV_WORK/install.err" -- "the refusal named"

  step "a fresh machine, the platform's key: enrolled, service installed, status 0"
  rm "$QV_DATA/config.json"
  install_unattended "$KEY" ||
    fail "status $? for the right key: $(cat "$QV_WORK/install.out" "$QV_WORK/install.err")"
  cat "$QV_WORK/install.out"
  qv_check [ "$(stat -c %a "$QV_DATA/mqtt/client.key")" = 600 ] -- "the enrolment's key, mode 0600"
  qv_check [ "$(stat -c %a "$QV_DATA/config.json")" = 600 ] -- "config.json, mode 0600"
  qv_check jq -e --arg key "$KEY" --arg api "https://localhost:$QV_API_PORT" \
    '.install_key == $key and .api_url == $api and .company_name == "Example Widgets Ltd"
     and .contact_email == "it@example.test" and .mqtt_endpoint == "localhost"
     and .device_id != ""' "$QV_DATA/config.json" -- "config.json holds the answers and enrolment"
  qv_check grep -qx "ExecStart=\"$QV_EXE_INSIDE\" run" "$unit" -- "the unit runs the installed executable"
  qv_check [ "$(cat "$QV_WORK/systemctl.calls")" = "$(printf 'daemon-reload\nenable orlimo-quorvin\nrestart orlimo-quorvin')" ] \
    -- "systemctl enabled and started the service"
  ! grep -qF -- "$KEY" "$QV_WORK/install.out" "$QV_WORK/install.err" || fail "the install key was printed"

  step "doctor: every check holds against the platform and its broker"
  local report
  report=$(qv_ns "$QV_SANDBOX" --systemd "$QV_SANDBOX_STATE" -- \
    env PATH="$QV_FAKEBIN:$PATH" "$QV_EXE_INSIDE" doctor) || fail "doctor failed: $report"
  echo "$report"
  ! grep -q "✗" <<<"$report" || fail "a doctor check failed"
  qv_check grep -q "✓ Broker accepts the device certificate (mutual TLS)" <<<"$report" -- \
    "doctor shook hands with the broker"
  report=$(qv_agent_once status --json) || fail "status --json failed"
  qv_check jq -e '.mqtt_certs_on_disk and .mqtt_endpoint == "localhost" and .config_exists' \
    <<<"$report" -- "status --json: $report"

  step "the service step failing: status 1"
  echo enable >"$QV_WORK/systemctl-fails"
  status=0
  install_unattended "$KEY" || status=$?
  [ "$status" = 1 ] || fail "status $status when systemctl enable fails"
  rm "$QV_WORK/systemctl-fails"
}

start=$SECONDS
case $scenario in
  journey) journey ;;
  wrong-key) wrong_key ;;
  broker-restart) broker_restart ;;
  foreign-topics) foreign_topics ;;
  periodic-update) periodic_update ;;
  signed-update) signed_update ;;
  rollback) rollback ;;
  rollback-kills) rollback_kills ;;
  preflight) preflight ;;
  unattended-install) unattended_install ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2
    ;;
esac
echo "PASS: $scenario ($((SECONDS - start)) s)"
