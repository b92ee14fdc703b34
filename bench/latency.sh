#!/usr/bin/env bash
# Command latency: PING→PONG round trips through a local broker whose TLS listener requires
# client certificates (TCP no-delay on), against the real `quorvin run`, and against the floor:
# a minimal echo responder on the same broker, same TLS, QoS 1, measured by the same requester
# in the same run. Everything runs in a network namespace made here; the agent also gets a
# private mount namespace (tests/scripts/mount-sandbox) holding its data folder, which is provisioned
# with its certificate so it connects without enrolment.
#
# Per run and per responder: p50/p90/p99 over SEQUENTIAL round trips one at a time, then the
# rate of a burst of BURST commands sent back to back.
#
# usage: bench/latency.sh [--smoke] [--runs N] BUILD_DIR   (as root)
#   --smoke: 1 run, 200 round trips and a burst of 1,000.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib_stats.sh
. "$here/lib_stats.sh"
bench_args "$@"

quorvin=$BENCH_BUILD/src/quorvin
requester=$BENCH_BUILD/bench/latency_bench
for program in "$quorvin" "$requester"; do
  [ -x "$program" ] || { bench_say "no $program: build the project first"; exit 1; }
done
command -v mosquitto >/dev/null || { bench_say "mosquitto is needed"; exit 1; }
command -v jq >/dev/null || { bench_say "jq is needed"; exit 1; }
sequential=2000 burst=10000
if [ "$BENCH_SMOKE" = 1 ]; then sequential=200 burst=1000; fi

port=8883
agent_id=11111111-2222-4333-8444-555555555555
echo_id=echo-floor
work=$(mktemp -d /tmp/quorvin-latency.XXXXXX)
ns=""
broker_pid="" agent_pid="" echo_pid=""
cleanup() {
  set +e
  for pid in $agent_pid $echo_pid $broker_pid; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  if [ -n "$ns" ]; then
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  fi
  if [ "${BENCH_KEEP_WORK:-0}" = 1 ]; then bench_say "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { ip netns exec "$ns" "$@"; }

bench_say "latency: test PKI, namespace, broker"
"$root/tests/scripts/make-pki" "$work/pki" "$agent_id" >/dev/null 2>&1
pki=$work/pki
ns=quorvin-bench-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
ip netns add "$ns"
ip -n "$ns" link set lo up

cat >"$work/mosquitto.conf" <<EOF
per_listener_settings false
persistence false
log_dest file $work/broker.log
log_type error
log_type warning
log_type notice
connection_messages true
user root
allow_anonymous true
max_queued_messages 0
listener $port 127.0.0.1
cafile $pki/ca.pem
certfile $pki/server.pem
keyfile $pki/server.key
require_certificate true
set_tcp_nodelay true
EOF
in_ns mosquitto -c "$work/mosquitto.conf" 2>"$work/broker.err" &
broker_pid=$!
for _ in $(seq 100); do
  in_ns bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
  kill -0 "$broker_pid" 2>/dev/null || { cat "$work/broker.err" >&2; exit 1; }
  sleep 0.1
done

# The agent's data folder, as enrolment would have left it: configuration, device id and the
# MQTT certificate. The API address refuses at once, so each registration attempt fails fast;
# the schedule is long, so heartbeats, telemetry, sweeps and update checks stay out of the way.
state=$work/agent
data=$state/upper/orlimo/quorvin
inside=/etc/orlimo/quorvin
mkdir -p "$data/mqtt" "$work/fakebin"
chmod 0700 "$state/upper/orlimo" "$data" "$data/mqtt"
cp "$pki/client.pem" "$data/mqtt/client.crt"
cp "$pki/client.key" "$data/mqtt/client.key"
cp "$pki/ca.pem" "$data/mqtt/ca.crt"
chmod 0600 "$data/mqtt/"*
(
  umask 077
  printf '%s\n' "$agent_id" >"$data/device_id"
  jq -n --arg id "$agent_id" --arg dir "$inside/mqtt" --argjson port "$port" \
    '{device_id: $id, api_url: "https://127.0.0.1:9", install_key: "bench",
      mqtt_endpoint: "localhost", mqtt_port: $port, mqtt_cert_path: ($dir + "/client.crt"),
      mqtt_key_path: ($dir + "/client.key"), mqtt_ca_path: ($dir + "/ca.crt"),
      heartbeat_interval: 86400, telemetry_interval: 86400, discovery_interval: 86400,
      auto_update_enabled: false, update_check_interval_minutes: 1440, log_level: "INFO"}' \
    >"$data/config.json"
)
printf '#!/bin/sh\necho "(stand-in shutdown) $*"\n' >"$work/fakebin/shutdown"
chmod 0755 "$work/fakebin/shutdown"

bench_say "latency: starting quorvin run and the echo responder"
in_ns "$root/tests/scripts/mount-sandbox" "$state" -- env PATH="$work/fakebin:$PATH" "$quorvin" run \
  >"$work/agent.out" 2>"$work/agent.log" </dev/null &
agent_pid=$!
in_ns "$requester" echo 127.0.0.1 "$port" "$pki/ca.pem" "$pki/client.pem" "$pki/client.key" \
  "$echo_id" 2>"$work/echo.err" &
echo_pid=$!
for _ in $(seq 300); do
  grep -q "Subscribed to" "$work/agent.log" 2>/dev/null && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "Subscribed to" "$work/agent.log" || {
  bench_say "the agent did not connect:"
  cat "$work/agent.log" >&2
  exit 1
}

# CPU time (ns) and context switches of all threads of a process so far: "NS SWITCHES".
cost_of() {
  local task ns=0 switches=0 on_cpu key value
  for task in /proc/"$1"/task/*; do
    read -r on_cpu _ <"$task/schedstat" 2>/dev/null || continue
    ns=$((ns + on_cpu))
    while read -r key value; do
      case $key in
        voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:) switches=$((switches + value)) ;;
      esac
    done <"$task/status"
  done
  echo "$ns $switches"
}

# One measurement: prints the requester's line. DEVICE_ID
measure() {
  in_ns "$requester" request 127.0.0.1 "$port" "$pki/ca.pem" "$pki/client.pem" \
    "$pki/client.key" "$1" "$sequential" "$burst"
}

declare -A values
for key in q50 q90 q99 qrate qcpu qsw r50 r90 r99 rrate rcpu rsw; do values[$key]=""; done
# The responders' own processes in the namespace (what was started above may be a parent of
# them): the agent and the echo responder. EXECUTABLE FIRST_ARGUMENT
# The same file, not the same path: a process in a mount namespace of its own may show its
# executable under another path.
process_of() {
  local pid
  for pid in $(ip netns pids "$ns"); do
    [ "/proc/$pid/exe" -ef "$1" ] || continue
    [ "$(tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n 2p)" = "$2" ] && { echo "$pid"; return 0; }
  done
  bench_say "no $1 $2 process to measure"
  return 1
}
agent_process=$(process_of "$quorvin" run)
echo_process=$(process_of "$requester" echo)
commands=$((sequential + burst + 51)) # and a few more until the first answer
for run in $(seq "$BENCH_RUNS"); do
  # Alternate the order, so neither side always runs on a cooler machine.
  if [ $((run % 2)) = 1 ]; then order="floor agent"; else order="agent floor"; fi
  for side in $order; do
    if [ "$side" = agent ]; then id=$agent_id pid=$agent_process p=q; else id=$echo_id pid=$echo_process p=r; fi
    read -r ns0 sw0 < <(cost_of "$pid")
    line=$(measure "$id")
    read -r ns1 sw1 < <(cost_of "$pid")
    values[${p}cpu]+=" $(awk -v a="$ns0" -v b="$ns1" -v n="$commands" 'BEGIN { printf "%.1f", (b - a) / n / 1000 }')"
    values[${p}sw]+=" $(awk -v a="$sw0" -v b="$sw1" -v n="$commands" 'BEGIN { printf "%.2f", (b - a) / n }')"
    bench_say "latency: run $run $side: $line cpu_us=${values[${p}cpu]##* } switches=${values[${p}sw]##* }"
    values[${p}50]+=" $(bench_field "$line" p50_us)"
    values[${p}90]+=" $(bench_field "$line" p90_us)"
    values[${p}99]+=" $(bench_field "$line" p99_us)"
    values[${p}rate]+=" $(bench_field "$line" burst_per_s)"
  done
done
kill -0 "$agent_pid" 2>/dev/null || { bench_say "the agent ended during the run"; exit 1; }

runs_text="$BENCH_RUNS run"
[ "$BENCH_RUNS" = 1 ] || runs_text+="s"
echo "## 2. Command latency"
echo
echo "PING→PONG through a local broker (TLS with client certificates, TCP no-delay, QoS 1):" \
  "$sequential sequential round trips, then a burst of $burst commands; $runs_text, medians." \
  "Reference: a minimal libmosquitto echo responder on the same broker (the floor)."
echo
bench_table_head
bench_row "round trip p50 (µs)" 0 "≤ 1.3×" "${values[q50]}" "${values[r50]}"
bench_row "round trip p90 (µs)" 0 "—" "${values[q90]}" "${values[r90]}"
bench_row "round trip p99 (µs)" 0 "≤ 2×" "${values[q99]}" "${values[r99]}"
bench_row "burst rate (commands/s)" 0 "—" "${values[qrate]}" "${values[rrate]}"
bench_row "responder CPU time per command (µs)" 1 "—" "${values[qcpu]}" "${values[rcpu]}"
bench_row "responder context switches per command" 2 "—" "${values[qsw]}" "${values[rsw]}"
echo
