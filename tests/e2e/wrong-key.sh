#!/usr/bin/env bash
# End to end, wrong-key: a refused install key, retried at every heartbeat until the platform's key
# is fixed; the agent then connects without a restart.
#
# usage: tests/e2e/wrong-key.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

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

e2e_run wrong_key
