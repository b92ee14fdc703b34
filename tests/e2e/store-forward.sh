#!/usr/bin/env bash
# End to end, store-forward: commands that reach the agent right before the platform goes out of
# its reach are handled during the outage; their results (and an UPDATE_FAILED) wait in the
# outbox and arrive once, in order, with their own `ts` after the reconnection, while the
# heartbeats and telemetry of the outage are not kept. Then the same with a kill -9 while events
# wait: the next start delivers them, once. Prints the delivery's figures on FIGURE lines.
#
# usage: tests/e2e/store-forward.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

HELD_PORT=9444
trap 'held_host_release; qv_cleanup' EXIT

# ts of an envelope as Unix seconds with their fraction (jq's fromdate takes whole seconds).
TS_SECONDS='(.message.ts | capture("^(?<s>[^.+]+)(?<f>\\.[0-9]+)?") | (.s + "Z" | fromdate) + ((.f // "0") | tonumber))'

# Sends an UPDATE whose manifest host holds it, so that the command thread stays inside it, and
# COUNT CONFIG_UPDATEs that queue behind it; waits for the UPDATE's IN_PROGRESS. PREFIX COUNT
commands_behind_a_held_update() {
  local mark i
  held_host_start "$HELD_PORT"
  mark=$(qv_mark)
  qv_console send "$QV_DEVICE" update 9.9.9 --id "$1-update" \
    --manifest-url "https://127.0.0.1:$HELD_PORT/quorvin/stable/manifest.json" >/dev/null ||
    fail "console send update failed"
  expect_message "$mark" 30 "$(qv_is_event COMMAND_RESULT) and .message.payload.command_id == \"$1-update\"" \
    "IN_PROGRESS of $1-update"
  expect_json '.message.payload.status == "IN_PROGRESS"' "the UPDATE is in progress"
  for i in $(seq -w 1 "$2"); do
    qv_console send "$QV_DEVICE" config '{"telemetry_interval_seconds": 2}' --id "$1-cfg-$i" \
      >/dev/null || fail "console send config failed"
  done
}

# What the events of the outage must look like: the UPDATE's failure and result first, then the
# CONFIG_UPDATE results in the order sent, every ts within the outage. SNAPSHOT PREFIX COUNT
expect_outage_events() {
  local snapshot=$1 prefix=$2 ids
  ids=$(seq -w 1 "$3" | jq -R --arg p "$prefix" '"\($p)-cfg-\(.)"' | jq -s -c .)
  jq -s -e --arg p "$prefix" --argjson ids "$ids" --argjson away "$QV_AWAY_AT" \
    --argjson back "$QV_BACK_AT" "
    [.[] | {message: .}] | . as \$all
    | (\$all | map($TS_SECONDS) | all(. > \$away and . < \$back))
      and (\$all | map(.message.payload) | .[0].event_type == \"UPDATE_FAILED\"
        and .[0].target_version == \"9.9.9\" and .[0].stage == \"download\"
        and .[1].command_id == (\$p + \"-update\") and .[1].status == \"FAILED\"
        and (.[2:] | map(.command_id) == \$ids)
        and (.[2:] | map(.status == \"SUCCESS\") | all))" \
    < <(cut -f2 "$snapshot") >/dev/null ||
    fail "the kept events are not the outage's: $(cut -f2 "$snapshot" | cut -c1-200 | head -n 3)"
}

# No heartbeat and no telemetry from within the outage arrived (none is kept). MARK
expect_no_reports_of_outage() {
  local late
  late=$(tail -n "+$(($1 + 1))" "$QV_WORK/messages.jsonl" | jq -c --arg dev "$QV_DEVICE" \
    --argjson away "$QV_AWAY_AT" --argjson back "$QV_BACK_AT" \
    "select(.message.device_id == \$dev and (.message.type == \"HEARTBEAT\" or .message.type == \"TELEMETRY\"))
     | select($TS_SECONDS | . > \$away + 0.5 and . < \$back) | .message.type")
  [ -z "$late" ] || fail "reports from within the outage arrived: $late"
}

store_forward() {
  qv_netns_create
  qv_platform_start --install-key "$KEY" || fail "the platform did not start"
  step "enrol and connect (heartbeat and telemetry every 2 s; reports are not kept)"
  stamped_watch_start
  enrol_and_connect 2 2
  expect_log 1 "\[quorvin\.agent\] DEBUG: Telemetry sent: " 30

  step "an UPDATE held by its manifest host, 20 CONFIG_UPDATEs behind it; then the outage"
  commands_behind_a_held_update fwd 20
  platform_away 1
  held_host_release
  expect_outbox event 22 30
  qv_check [ "$(stat -c %a "$QV_DATA/outbox")" = 700 ] -- "outbox folder mode"
  qv_check [ -z "$(find "$QV_DATA/outbox" -type f ! -perm 0600)" ] -- "kept files have mode 0600"
  # The outage's own heartbeats and telemetry come and go unkept.
  expect_log 1 "\[quorvin\.agent\] DEBUG: Heartbeat sent$" 30 \
    "$(($(grep -c "Heartbeat sent" "$(log_of 1)") + 2))"
  qv_check [ -z "$(find "$QV_DATA/outbox" -name '*.report.json')" ] -- "no report kept"
  qv_check [ -z "$(grep -E "Kept (HEARTBEAT|TELEMETRY|PONG)" "$(log_of 1)")" ] -- \
    "no heartbeat or telemetry kept"
  outbox_snapshot >"$QV_WORK/kept-1"

  step "the platform back: the 22 events arrive once, in order, with their own ts"
  local mark times
  mark=$(qv_mark)
  platform_back
  expect_log 1 "\[quorvin\.mqtt\] INFO: Delivering 22 message\(s\) kept while the broker could not take them$" 90
  await_delivery "$QV_WORK/kept-1" 30
  times=$(expect_delivered "$QV_WORK/kept-1" "$mark")
  expect_outage_events "$QV_WORK/kept-1" fwd 20
  expect_outbox event 0 10
  expect_no_reports_of_outage "$mark"
  report_figures "$QV_WORK/kept-1" "$mark" "$times" 1
  expect_pong fwd-after

  step "again, and a kill -9 while the events wait: the next start delivers them once"
  commands_behind_a_held_update kill 5
  platform_away 1
  held_host_release
  expect_outbox event 7 30
  outbox_snapshot >"$QV_WORK/kept-2"
  kill -KILL "$(qv_agent_pid)"
  qv_wait_exit 1 15 >/dev/null || fail "start 1 did not end after SIGKILL"
  qv_wait_run 2 15 || fail "not started again after SIGKILL"
  expect_log 2 "\[quorvin\.mqtt\] (ERROR|WARNING): .*(MQTT connection failed|Connection refused)" 30
  mark=$(qv_mark)
  platform_back
  expect_log 2 "\[quorvin\.mqtt\] INFO: Delivering 7 message\(s\) kept while the broker could not take them$" 90
  await_delivery "$QV_WORK/kept-2" 30
  times=$(expect_delivered "$QV_WORK/kept-2" "$mark")
  expect_outage_events "$QV_WORK/kept-2" kill 5
  expect_outbox event 0 10
  # The first outage's events were not sent again by the new process.
  expect_delivered "$QV_WORK/kept-1" 0 >/dev/null
  report_figures "$QV_WORK/kept-2" "$mark" "$times" 2
  expect_clean_stop
  expect_log_layout 1
  expect_log_layout 2
}

# FIGURE lines: how many were kept and delivered, the pace, and the time from the connection
# (the `ts` of its heartbeat, sent when the broker accepts) to the last delivered message.
# SNAPSHOT MARK "FIRST LAST" RUN
report_figures() {
  local kept first last connected
  kept=$(wc -l <"$1")
  read -r first last <<<"$3"
  connected=$(tail -n "+$(($2 + 1))" "$QV_WORK/messages.jsonl" |
    jq -r --arg dev "$QV_DEVICE" "select(.message.device_id == \$dev and .message.type == \"HEARTBEAT\") | $TS_SECONDS" |
    head -n 1)
  [ -n "$connected" ] || fail "no heartbeat after the reconnection"
  awk -v n="$kept" -v a="$first" -v b="$last" -v c="$connected" -v away="$QV_AWAY_AT" \
    -v back="$QV_BACK_AT" -v run="$4" 'BEGIN {
      span = b - a
      pace = span > 0 ? (n - 1) / span : 0
      printf "FIGURE store-forward run=%d kept=%d delivered=%d outage_s=%.1f reconnected_after_s=%.1f delivered_after_connection_s=%.2f pace_per_s=%.1f\n",
        run, n, n, back - away, c - back, b - c, pace
      # At most 50 a second: the next only 20 ms after the one before was acknowledged.
      exit !(n < 2 || pace <= 52)
    }' || fail "kept messages went out faster than 50 a second"
}

e2e_run store_forward
