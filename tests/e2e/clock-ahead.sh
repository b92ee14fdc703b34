#!/usr/bin/env bash
# End to end, a clock 10 minutes fast: the agent's own clock (libfaketime on its process only)
# runs 10 minutes ahead of the platform's and the broker's, and its 11-minute certificate looks
# expired to it a minute after enrolment. It warns about the skew once, starts no renewal and no
# enrolment again (the platform sees no EST call and one registration), keeps its one
# connection, and answers PINGs before and after that apparent expiry.
#
# usage: tests/e2e/clock-ahead.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

# libfaketime, as Debian installs it (scripts/setup's test packages).
FAKETIME_LIB=$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime\.so\.1$' | head -n 1)

# How many requests the platform logged whose line matches the regex. REGEX
platform_calls() { grep -cE "$1" "$QV_STATE/platform.log"; }

clock_ahead() {
  if [ -z "$FAKETIME_LIB" ] || [ ! -f "$FAKETIME_LIB" ]; then
    echo "SKIP: libfaketime is not installed"
    exit 77
  fi
  qv_netns_create
  qv_platform_start --install-key "$KEY" --certificate-lifetime 660 ||
    fail "the platform did not start"
  # Every start of the agent, and only the agent, runs 10 minutes ahead; its monotonic clock
  # (timers, back-off) is left alone.
  printf '%s\n' "LD_PRELOAD=$FAKETIME_LIB" "FAKETIME=+10m" "DONT_FAKE_MONOTONIC=1" \
    >"$QV_WORK/agent.env"
  step "enrol with an 11-minute certificate, the agent's clock 10 minutes fast"
  enrol_and_connect 5 300
  local enrolled=$SECONDS
  expect_log 1 "\[quorvin\.identity\] WARNING: The system clock is (59[89]|60[012]) s ahead of the platform's" 30
  expect_pong clock-1
  step "past the expiry the agent's clock sees (a minute after enrolment), PINGs still answered"
  local k=2
  while [ $((SECONDS - enrolled)) -lt 90 ]; do
    expect_pong "clock-$k"
    k=$((k + 1))
    sleep 5
  done
  local est register connections warnings
  est=$(platform_calls 'HTTPS POST /\.well-known/est/')
  register=$(platform_calls 'HTTPS POST /api/v1/quorvin/register')
  connections=$(grep -c "New client connected .* as $QV_DEVICE " "$QV_STATE/broker/mosquitto.log")
  warnings=$(grep -c "The system clock is .* ahead of the platform's" "$(log_of 1)")
  echo "FIGURE clock-ahead: clock 10 min fast for $((SECONDS - enrolled)) s after enrolment (its certificate expired by that clock after 60 s); $warnings skew warning(s), $est EST call(s), $register registration(s), $connections broker connection(s), $((k - 1)) PINGs answered"
  qv_check [ "$est" = 0 ] -- "no renewal and no enrolment again ($est EST calls)"
  qv_check [ "$register" = 1 ] -- "one registration ($register)"
  qv_check [ "$connections" = 1 ] -- "one connection to the broker ($connections)"
  qv_check [ "$warnings" = 1 ] -- "one skew warning ($warnings)"
  qv_check [ "$(qv_run)" = 1 ] -- "the agent ran on throughout"
  ! grep -qE "Certificate renewal|Enrolment again|enrolling again|Cannot enrol again" "$(log_of 1)" ||
    fail "the agent tried to renew or enrol again"
  expect_clean_stop
  expect_log_layout 1
}

e2e_run clock_ahead
