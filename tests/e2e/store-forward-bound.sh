#!/usr/bin/env bash
# End to end, store-forward-bound: telemetry kept through an outage once CONFIG_UPDATE turned
# `offline_buffer.telemetry` on, within a small `offline_buffer.max_kib`: the oldest dropped,
# with warnings that count them, the newest delivered once, in order, with their own `ts`;
# heartbeats never kept.
#
# usage: tests/e2e/store-forward-bound.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

BOUND_KIB=2

store_forward_bound() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect (heartbeat every 2 s, telemetry every second)"
  stamped_watch_start
  enrol_and_connect 2 1
  expect_log 1 "\[quorvin\.agent\] DEBUG: Telemetry sent: " 30

  step "CONFIG_UPDATE keeps telemetry, within $BOUND_KIB KiB"
  local mark
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" config "{\"offline_buffer\": {\"telemetry\": true, \"max_kib\": $BOUND_KIB}}" \
    --id bound-cfg >/dev/null || fail "console send config failed"
  expect_message "$mark" 30 "$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"bound-cfg\"" \
    "result of the CONFIG_UPDATE"
  expect_json ".message.payload.status == \"SUCCESS\" and .message.payload.detail.effective == {\"offline_buffer.telemetry\": true, \"offline_buffer.max_kib\": $BOUND_KIB}" \
    "offline buffer settings applied"
  qv_check jq -e ".offline_buffer_telemetry == true and .offline_buffer_max_kib == $BOUND_KIB" \
    "$QV_DATA/config.json" -- "config.json holds the offline buffer settings"

  step "an outage long enough to fill the bound"
  platform_away 1
  # Past the bound: reports dropped, oldest first.
  expect_log 1 "\[quorvin\.mqtt\] WARNING: Outbox full: dropped the [0-9]+ oldest kept report\(s\) to make room for a new TELEMETRY$" 60 3
  # A snapshot that holds still: what was kept and dropped, read twice alike.
  local log kept dropped files before="" now
  log=$(log_of 1)
  while :; do
    kept=$(grep -c "Kept TELEMETRY in the outbox" "$log")
    dropped=$(grep -oE "Outbox full: dropped the [0-9]+ oldest kept report" "$log" |
      awk '{ n += $5 } END { print n + 0 }')
    outbox_snapshot >"$QV_WORK/kept"
    now="$kept $dropped $(cut -f1 "$QV_WORK/kept" | tr '\n' ' ')"
    [ "$now" != "$before" ] || break
    before=$now
    sleep 0.3
  done
  files=$(wc -l <"$QV_WORK/kept")
  echo "    $kept telemetry kept, $dropped dropped, $files in the outbox"
  qv_check [ -z "$(grep -E "Kept (HEARTBEAT|PONG)" "$log")" ] -- "no heartbeat kept"
  qv_check [ "$((files + dropped))" = "$kept" ] -- "every kept report is in the outbox or counted as dropped"
  qv_check [ "$files" -ge 2 ] -- "at least two reports fit the bound"
  qv_check [ -z "$(cut -f1 "$QV_WORK/kept" | grep -v '\.report\.json$')" ] -- "only reports kept"
  # The newest stay: the files are the last `files` of ids 1..kept (the outbox began empty).
  qv_check [ "$(cut -f1 "$QV_WORK/kept" | sed 's/\..*//; s/^0*//' | tr '\n' ' ')" = \
    "$(seq -s ' ' $((kept - files + 1)) "$kept") " ] -- "the oldest reports were dropped"
  qv_check [ "$(cut -f2 "$QV_WORK/kept" | awk '{ n += length($0) } END { print n }')" -le $((BOUND_KIB * 1024)) ] -- \
    "the kept reports fit within $BOUND_KIB KiB"

  step "the platform back: the kept telemetry arrives once, in order, with its own ts"
  mark=$(qv_mark)
  platform_back
  expect_log 1 "\[quorvin\.mqtt\] INFO: Delivering [0-9]+ message\(s\) kept while the broker could not take them$" 90
  # Reports go on being kept and dropped until the connection: what the outbox held then is
  # read from the log, up to the delivery's line. Each "Telemetry sent" follows its "Kept" line.
  local at delivering
  at=$(grep -n "Delivering [0-9]* message(s) kept" "$log" | tail -n 1 | cut -d: -f1)
  delivering=$(sed -n "${at}s/.*Delivering \([0-9]*\) message.*/\1/p" "$log")
  head -n "$((at - 1))" "$log" >"$QV_WORK/before-delivery.log"
  kept=$(grep -c "Kept TELEMETRY in the outbox" "$QV_WORK/before-delivery.log")
  dropped=$(grep -oE "Outbox full: dropped the [0-9]+ oldest kept report" "$QV_WORK/before-delivery.log" |
    awk '{ n += $5 } END { print n + 0 }')
  qv_check [ "$((kept - dropped))" = "$delivering" ] -- \
    "the delivery took what was kept and not dropped ($kept kept, $dropped dropped, $delivering delivered)"
  local deadline=$((SECONDS + 30))
  while :; do
    tail -n "+$((mark + 1))" "$QV_WORK/messages.jsonl" |
      jq -c --arg dev "$QV_DEVICE" 'select(.message.device_id == $dev and .message.type == "TELEMETRY")' |
      head -n "$delivering" >"$QV_WORK/delivered"
    [ "$(wc -l <"$QV_WORK/delivered")" -lt "$delivering" ] || break
    [ "$SECONDS" -lt "$deadline" ] || fail "the kept telemetry did not all arrive"
    sleep 0.2
  done
  # The newest kept, the oldest dropped: the first telemetry to arrive are the last kept, in
  # order. Telemetry kept while the delivery runs may still drop the oldest not yet delivered
  # (on a slow machine): what arrives is then a later run of the kept ones, still in order.
  jq -c '.message.payload' "$QV_WORK/delivered" >"$QV_WORK/delivered-payloads"
  awk '/Kept TELEMETRY in the outbox/ { kept = 1; next }
       /DEBUG: Telemetry sent: / { if (kept) { sub(/.*Telemetry sent: /, ""); print } kept = 0 }' \
    "$log" | jq -c . >"$QV_WORK/kept-all"
  local first
  first=$(grep -nxF -m1 -f <(head -n 1 "$QV_WORK/delivered-payloads") "$QV_WORK/kept-all" | cut -d: -f1)
  echo "    delivered from the ${first:-?}th kept telemetry on (the outbox began at the $((kept - delivering + 1))th)"
  qv_check [ -n "$first" ] -- "the first telemetry delivered was kept"
  qv_check [ "${first:-0}" -ge "$((kept - delivering + 1))" ] -- "no telemetry older than the outbox held was delivered"
  qv_check cmp -s "$QV_WORK/delivered-payloads" \
    <(sed -n "${first:-1},$((${first:-1} + delivering - 1))p" "$QV_WORK/kept-all") -- \
    "the telemetry delivered is the newest kept, in order"
  # shellcheck disable=SC2016  # jq's variables
  qv_check jq -s -e --argjson away "$QV_AWAY_AT" --argjson back "$QV_BACK_AT" \
    'map(.message.ts | capture("^(?<s>[^.+]+)") | .s + "Z" | fromdate) | (. == sort) and all(. >= ($away | floor) and . <= $back + 60)' \
    "$QV_WORK/delivered" -- "the delivered telemetry keeps its own ts, in order"
  local twice
  twice=$(grep -xFf <(jq -r '.message.ts' "$QV_WORK/messages.jsonl" | sort | uniq -d) \
    <(jq -r '.message.ts' "$QV_WORK/delivered"))
  qv_check [ -z "$twice" ] -- "each kept telemetry arrived once"
  qv_check [ -z "$(tail -n "+$((mark + 1))" "$QV_WORK/messages.jsonl" | jq -r --arg dev "$QV_DEVICE" \
    --argjson away "$QV_AWAY_AT" --argjson back "$QV_BACK_AT" \
    'select(.message.device_id == $dev and .message.type == "HEARTBEAT")
     | select(.message.ts | capture("^(?<s>[^.+]+)") | .s + "Z" | fromdate | . > $away + 1 and . < $back - 1)')" ] -- \
    "no heartbeat from within the outage arrived"
  echo "FIGURE store-forward-bound bound_kib=$BOUND_KIB kept=$kept dropped=$dropped delivered=$delivering"
  expect_clean_stop
  expect_log_layout 1
}

e2e_run store_forward_bound
