#!/usr/bin/env bash
# End to end, journey: enrol and connect in one start, report, PING, CONFIG_UPDATE, REBOOT, UPDATE
# to the next build: exit 85, swap, the new build runs in the same process; a failed swap, SIGTERM,
# status.
#
# usage: tests/e2e/journey.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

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

e2e_run journey
