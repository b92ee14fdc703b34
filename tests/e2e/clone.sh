#!/usr/bin/env bash
# End to end, clone: 20 restarts of an unchanged machine keep the device id; the enrolled data
# folder started with another /etc/machine-id becomes a new device (new id and certificate, the
# DEVICE_IDENTITY_RESET event naming the previous id); reset-identity then run enrols another.
#
# usage: tests/e2e/clone.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

clone() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  printf '%s\n' 11111111111111111111111111111111 >"$QV_UPPER/machine-id"
  enrol_and_connect 60 300
  local original=$QV_DEVICE
  qv_check [ -s "$QV_DATA/machine_fingerprint.json" ] -- "the fingerprint was recorded"
  step "20 restarts of the unchanged machine keep the device id"
  local n
  for n in $(seq 2 21); do
    qv_agent_term >/dev/null || fail "the agent did not stop"
    qv_wait_run "$n" 20 || fail "no start $n"
    expect_log "$n" "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60
  done
  qv_check [ "$(qv_device_id)" = "$original" ] -- "the device id stayed $original"
  ! grep -q "not the one device" "$QV_WORK"/agent-*.log || fail "an unchanged machine was taken for a copy"
  step "the data folder copied to a machine with another machine-id: a new device"
  touch "$QV_WORK/hold"
  qv_agent_term >/dev/null || fail "the agent did not stop"
  printf '%s\n' 22222222222222222222222222222222 >"$QV_UPPER/machine-id"
  local mark
  mark=$(qv_mark)
  rm "$QV_WORK/hold"
  qv_wait_run 22 20 || fail "no start of the copy"
  expect_log 22 "WARNING: This machine is not the one device $original was enrolled on" 30
  expect_log 22 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60
  local copy
  copy=$(tr -d ' \n' <"$QV_DATA/device_id")
  qv_check [ "$copy" != "$original" ] -- "the copy has a new device id ($copy)"
  qv_check [ -s "$QV_DATA/previous_identity/$original/client.key" ] -- "the copied key was moved aside"
  msg=$(jq -c --arg dev "$copy" 'select(.message.device_id == $dev and .message.type == "EVENT" and .message.payload.event_type == "DEVICE_IDENTITY_RESET")' "$QV_WORK/messages.jsonl" | tail -n 1)
  [ -n "$msg" ] || msg=$(qv_wait_message "$mark" 30 ".message.type == \"EVENT\" and .message.payload.event_type == \"DEVICE_IDENTITY_RESET\"") || fail "no DEVICE_IDENTITY_RESET"
  expect_json ".message.payload.previous_device_id == \"$original\"" "the event names the previous id"
  step "reset-identity, then run: another new device"
  touch "$QV_WORK/hold"
  qv_agent_term >/dev/null || fail "the agent did not stop"
  qv_agent_once reset-identity >"$QV_WORK/reset.out" || fail "reset-identity failed: $(cat "$QV_WORK/reset.out")"
  qv_check [ ! -e "$QV_DATA/device_id" ] -- "reset-identity removed device_id"
  qv_check jq -e '.install_key != ""' "$QV_DATA/config.json" -- "the install key stayed"
  rm "$QV_WORK/hold"
  qv_wait_run 23 20 || fail "no start after the reset"
  expect_log 23 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60
  qv_check [ "$(tr -d ' \n' <"$QV_DATA/device_id")" != "$copy" ] -- "a new device after the reset"
  expect_clean_stop
}

e2e_run clone
