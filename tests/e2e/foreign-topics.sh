#!/usr/bin/env bash
# End to end, foreign-topics: a device's certificate publishing on another device's topics.
#
# usage: tests/e2e/foreign-topics.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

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

e2e_run foreign_topics
