#!/usr/bin/env bash
# End to end, broker-restart: the broker restarts under a connected agent: a heartbeat right after
# the reconnection, and commands flow again.
#
# usage: tests/e2e/broker-restart.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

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

e2e_run broker_restart
