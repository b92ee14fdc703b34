#!/usr/bin/env bash
# End to end, the original machine and its copy running at the same time against one platform
# and broker: the enrolled data folder is copied into a second sandbox whose /etc/machine-id
# differs, and both start together. The copy becomes a new device (new id and certificate,
# DEVICE_IDENTITY_RESET naming the previous id), the original keeps its id, neither takes the
# other's broker session (connections per client id counted over a minute: none), and a PING
# to each is answered by the right process. Prints the figures: time from the copy's start to
# its DEVICE_IDENTITY_RESET at the console, and connections per client id.
#
# usage: tests/e2e/clone-side-by-side.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# QV_WATCH_SECONDS (default 60) sets how long the sessions are watched.
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

WATCH_SECONDS=${QV_WATCH_SECONDS:-60}

# The copy: a second sandbox (state folder $COPY_STATE) started once, unsupervised, in the same
# network namespace; its log in $QV_WORK/copy.log. Sets COPY_PID.
copy_start() {
  ip netns exec "$QV_NS" "$QV_SANDBOX" "$COPY_STATE" -- \
    env PATH="$QV_FAKEBIN:$PATH" "$QV_EXE_INSIDE" run \
    >"$QV_WORK/copy.out" 2>"$QV_WORK/copy.log" </dev/null &
  COPY_PID=$!
}

# The broker's "New client connected ... as ID" lines for one client id.
connections_of() { grep -c "New client connected from .* as $1 " "$QV_STATE/broker/mosquitto.log"; }

# A PING with an id to DEVICE, its PONG from DEVICE, and the id in LOG only. DEVICE ID LOG OTHER_LOG
expect_pong_from() {
  local mark
  mark=$(qv_mark)
  qv_console send "$1" ping --id "$2" >/dev/null || fail "console send ping to $1 failed"
  QV_DEVICE=$1 expect_message "$mark" 30 \
    "$(qv_is_type PONG) and .message.payload.request_id == \"$2\"" "PONG to $2 from $1"
  qv_wait_log "$3" "Handling command: PING \(command_id=$2\)" 10 ||
    fail "the PING $2 was not handled by its own process"
  ! grep -q "command_id=$2)" "$4" || fail "the PING $2 reached the other machine"
}

side_by_side() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  printf '%s\n' 11111111111111111111111111111111 >"$QV_UPPER/machine-id"
  enrol_and_connect 10 300
  local original=$QV_DEVICE

  step "the original stopped, its disk copied to a machine with another machine-id"
  touch "$QV_WORK/hold"
  qv_agent_term >/dev/null || fail "the agent did not stop"
  COPY_STATE=$QV_WORK/copy
  mkdir -p "$COPY_STATE"
  cp -a "$QV_UPPER" "$COPY_STATE/upper"
  printf '%s\n' 22222222222222222222222222222222 >"$COPY_STATE/upper/machine-id"
  local copy_data=$COPY_STATE/upper/orlimo/quorvin

  step "both started at the same time"
  local mark started
  mark=$(qv_mark)
  started=$(date +%s.%N)
  rm "$QV_WORK/hold"
  copy_start
  qv_wait_run 2 20 || fail "the original did not start again"
  expect_log 2 "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 60
  qv_wait_log "$QV_WORK/copy.log" "WARNING: This machine is not the one device $original was enrolled on" 30 ||
    fail "the copy did not see it is a copy"
  local copy
  msg=$(qv_wait_message "$mark" 60 ".message.type == \"EVENT\" and .message.payload.event_type == \"DEVICE_IDENTITY_RESET\" and .message.payload.previous_device_id == \"$original\"") ||
    fail "no DEVICE_IDENTITY_RESET from the copy"
  local reset_seconds
  reset_seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  copy=$(jq -r '.message.device_id' <<<"$msg")
  QV_DEVICE=$original
  echo "    the copy is device $copy; DEVICE_IDENTITY_RESET at the console ${reset_seconds} s after its start"
  qv_check [ "$copy" != "$original" ] -- "the copy has a new device id"
  qv_check [ "$(tr -d ' \n' <"$copy_data/device_id")" = "$copy" ] -- "the copy stored its new id"
  qv_check [ "$(qv_device_id)" = "$original" ] -- "the original kept $original"
  expect_json ".message.payload.reason == \"machine fingerprint changed (machine_id)\"" "the reason"
  qv_wait_log "$QV_WORK/copy.log" "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$" 30 ||
    fail "the copy did not connect"
  local subject
  subject=$(openssl x509 -in "$copy_data/mqtt/client.crt" -noout -subject -nameopt multiline)
  grep -q "commonName *= *$copy\$" <<<"$subject" || fail "the copy's certificate is not for $copy: $subject"
  ! cmp -s "$copy_data/mqtt/client.crt" "$QV_DATA/mqtt/client.crt" || fail "the copy kept the original's certificate"
  ! grep -q "not the one device" "$(log_of 2)" || fail "the original was taken for a copy"

  step "both sessions watched for $WATCH_SECONDS s, a PING to each every 10 s"
  local before_original before_copy end=$((SECONDS + WATCH_SECONDS)) n=0
  before_original=$(connections_of "$original")
  before_copy=$(connections_of "$copy")
  while [ "$SECONDS" -lt "$end" ]; do
    n=$((n + 1))
    expect_pong_from "$original" "to-original-$n" "$(log_of 2)" "$QV_WORK/copy.log"
    expect_pong_from "$copy" "to-copy-$n" "$QV_WORK/copy.log" "$(log_of 2)"
    sleep 10
  done
  local during_original during_copy takeovers
  during_original=$(($(connections_of "$original") - before_original))
  during_copy=$(($(connections_of "$copy") - before_copy))
  takeovers=$(grep -c "already connected, closing old connection" "$QV_STATE/broker/mosquitto.log")
  echo "    connections in $WATCH_SECONDS s: $original $during_original, $copy $during_copy;" \
    "since the platform started: $original $(connections_of "$original") (one per start)," \
    "$copy $(connections_of "$copy"); take-overs $takeovers; $n PINGs answered by each"
  [ "$during_original" = 0 ] && [ "$during_copy" = 0 ] || fail "a session was connected again"
  [ "$takeovers" = 0 ] || fail "the broker saw a client take over another's session"
  qv_check [ "$(connections_of "$copy")" = 1 ] -- "the copy connected once"

  step "both stop cleanly"
  kill -TERM "$COPY_PID"
  local status=0
  wait "$COPY_PID" || status=$?
  [ "$status" = 0 ] || fail "the copy exited with status $status after SIGTERM"
  expect_clean_stop
}

e2e_run side_by_side
