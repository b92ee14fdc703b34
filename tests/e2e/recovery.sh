#!/usr/bin/env bash
# End to end, recovery: a certificate the console revokes is refused by the broker, the agent
# enrols again (EST simpleenroll) and connects; an agent stopped past its certificate's expiry
# connects at its next start.
#
# usage: tests/e2e/recovery.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

recovery() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" --certificate-lifetime 20 || fail "the platform did not start"
  enrol_and_connect 2 300
  step "revoked by the console: the broker refuses, the agent enrols again and connects"
  qv_console revoke "$QV_DEVICE" >/dev/null || fail "console revoke failed"
  expect_log 1 "The broker refused the device certificate" 60
  expect_log 1 "\[quorvin\.identity\] INFO: Enrolment again succeeded" 60
  expect_log 1 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60 2
  expect_pong e2e-after-revoke
  step "stopped past the certificate's expiry: connects at the next start"
  touch "$QV_WORK/hold"
  qv_agent_term >/dev/null || fail "the agent did not stop"
  sleep 25
  rm "$QV_WORK/hold"
  qv_wait_run 2 20 || fail "no second start"
  expect_log 2 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60
  expect_pong e2e-after-expiry
  expect_clean_stop
  expect_log_layout 1
  expect_log_layout 2
}

e2e_run recovery
