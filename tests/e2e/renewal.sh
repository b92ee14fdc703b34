#!/usr/bin/env bash
# End to end, renewal: 30 s device certificates; the agent renews ahead of expiry QV_RENEWALS
# times (default 3) in a row while a PING every second is answered, none lost; the key on disk
# changes at every renewal and none of the keys reaches the platform (its log, its records, the
# messages it received). Prints a FIGURE line: renewals, distinct keys, PINGs sent, answered and
# lost, the longest gap between two answers, and how long each session restart took.
#
# usage: tests/e2e/renewal.sh QUORVIN QUORVIN_NEXT DEVPLATFORM (see e2e-lib.sh)
# shellcheck source=e2e-lib.sh
. "$(dirname "$0")/e2e-lib.sh" "$@"

# The key file's digest, or "none".
key_digest() { sha256sum "$QV_DATA/mqtt/client.key" 2>/dev/null | cut -c1-16 || echo none; }

# Keeps the base64 lines of the key on disk, to look for them at the platform afterwards.
keep_key_lines() { grep -v -- '-----' "$QV_DATA/mqtt/client.key" >>"$QV_WORK/key-lines" 2>/dev/null; }

# The longest time in seconds between two PONGs (their envelopes' time stamps) in a row.
longest_answer_gap() {
  jq -r 'select(.message.type == "PONG") | .message.ts
         | capture("^(?<s>[^.+]+)(?<f>[.][0-9]+)?")
         | ((.s + "Z") | fromdateiso8601) + ((.f // "0") | tonumber)' "$QV_WORK/messages.jsonl" |
    sort -n | awk 'NR > 1 && $1 - last > gap { gap = $1 - last } { last = $1 } END { printf "%.2f", gap }'
}

renewal() {
  local renewals=${QV_RENEWALS:-3}
  qv_netns_create
  qv_platform_start --install-key "$KEY" --certificate-lifetime 30 || fail "the platform did not start"
  step "enrol with a 30 s certificate"
  enrol_and_connect 60 300
  local keys=("$(key_digest)") i=0 done_renewals=0 missed=0 last
  keep_key_lines
  step "PING every second while the certificate is renewed $renewals times"
  local deadline=$((SECONDS + renewals * 30 + 40))
  while [ "$SECONDS" -lt "$deadline" ]; do
    i=$((i + 1))
    qv_console send "$QV_DEVICE" ping --id "renew-$i" >/dev/null || fail "console send ping failed"
    sleep 1
    last=$(key_digest)
    if [ "$last" != "${keys[-1]}" ] && [ "$last" != none ]; then
      keys+=("$last")
      keep_key_lines
    fi
    done_renewals=$(grep -c "Certificate renewal succeeded" "$(log_of 1)")
    [ "$done_renewals" -ge "$renewals" ] && break
  done
  [ "$done_renewals" -ge "$renewals" ] || fail "$done_renewals renewals instead of $renewals"
  sleep 5
  local answered=0 k
  for k in $(seq 1 "$i"); do
    if grep -q "\"request_id\": *\"renew-$k\"" "$QV_WORK/messages.jsonl" ||
      jq -e --arg id "renew-$k" 'select(.message.type == "PONG" and .message.payload.request_id == $id)' \
        "$QV_WORK/messages.jsonl" >/dev/null 2>&1; then
      answered=$((answered + 1))
    else
      missed=$((missed + 1))
    fi
  done
  local restarts
  restarts=$(grep -o 'The new MQTT session took over in [0-9]* ms' "$(log_of 1)" | awk '{ print $8 }' |
    sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%d restarts, %d/%d/%d ms (least/median/most)", NR, v[1], v[int((NR + 1) / 2)], v[NR] }')
  echo "FIGURE renewal: $done_renewals renewals of a 30 s certificate in $i s; $answered of $i PINGs (one a second) answered, $missed unanswered; longest gap between two answers $(longest_answer_gap) s; session restarts on the new pair: $restarts; ${#keys[@]} distinct keys on disk"
  qv_check [ "$missed" = 0 ] -- "every PING answered ($missed unanswered)"
  qv_check [ "${#keys[@]}" -gt "$renewals" ] -- "the key on disk changed at every renewal (${#keys[@]} keys)"
  qv_check [ "$(qv_run)" = 1 ] -- "the agent ran on throughout"
  ! grep -rqF -f "$QV_WORK/key-lines" "$QV_STATE" "$QV_WORK/messages.jsonl" ||
    fail "a private key reached the platform"
  expect_clean_stop
  expect_log_layout 1
}

e2e_run renewal
