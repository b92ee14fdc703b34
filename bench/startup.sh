#!/usr/bin/env bash
# Start-up times: `quorvin --version` and `quorvin status` under hyperfine (status in a private
# mount namespace, reading a test data folder), and `quorvin run` from exec to its first
# message through the local mutual-TLS broker, against the Python reference agent started the
# same way in the same run.
#
# `quorvin run` is measured as a service restarts it: already enrolled, in a network namespace
# with loopback only (its first sweep finds no subnet and ends at once), the configuration's
# defaults otherwise. The clock starts inside the agent's namespaces just before exec and stops
# when a subscriber on the broker receives the agent's first heartbeat (the first message it
# publishes once the broker has accepted its session), timestamped by that subscriber.
#
# usage: bench/startup.sh [--smoke] [--runs N] BUILD_DIR   (as root)
# Markdown on standard output, progress on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

smoke=0 runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 runs=1 ;;
    --runs) runs=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || { sed -n '13p' "$0" | sed 's/^# //' >&2; exit 2; }
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "startup.sh needs root (namespaces)" >&2; exit 1; }
[ "$runs" -ge 1 ] || { echo "--runs must be at least 1" >&2; exit 2; }

say() { printf 'startup: %s\n' "$*" >&2; }
# shellcheck source=lib/agent-and-platform.sh
. "$here/lib/agent-and-platform.sh"

watch_pid=""
agent_pid=""
finish() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  [ -n "$watch_pid" ] && kill -TERM "$watch_pid" 2>/dev/null && wait "$watch_pid" 2>/dev/null
  qv_cleanup
}
trap finish EXIT
trap 'exit 130' INT TERM

qv_init
# A stripped copy, as a package installs it.
cp "$QV_QUORVIN" "$QV_WORK/quorvin"
if command -v strip >/dev/null; then strip "$QV_WORK/quorvin"; fi
QV_QUORVIN=$QV_WORK/quorvin
rows=$QV_WORK/rows
: >"$rows"
row() { printf '%s\n' "$*" >>"$rows"; }  # measure|median|min|max|ref median|ref title

# ---- hyperfine: --version and status
hyper_runs=$((runs * 10))
[ "$smoke" = 1 ] && hyper_runs=3
hyper() { # JSON_OUT COMMAND... (each a whole command line)
  local out=$1
  shift
  hyperfine -N --warmup 2 --runs "$hyper_runs" --export-json "$out" --style none "$@" >&2
}
# milliseconds: median min max of the Nth command of a hyperfine export
hyper_stats() {
  jq -r --argjson n "$2" '.results[$n] | [.median, .min, .max] | map(. * 1000) |
    map(tostring) | join(" ")' "$1"
}

if command -v hyperfine >/dev/null; then
  say "hyperfine: --version"
  version_ref=()
  [ -x /usr/sbin/zabbix_agentd ] && version_ref=("/usr/sbin/zabbix_agentd -V")
  hyper "$QV_WORK/version.json" "$QV_QUORVIN --version" "${version_ref[@]}"
  read -r med lo hi < <(hyper_stats "$QV_WORK/version.json" 0)
  if [ ${#version_ref[@]} -gt 0 ]; then
    read -r ref _ _ < <(hyper_stats "$QV_WORK/version.json" 1)
    row "quorvin --version, ms|$med|$lo|$hi|$ref|zabbix_agentd -V"
  else
    row "quorvin --version, ms|$med|$lo|$hi||"
  fi

  # status reads a data folder: an enrolled agent's settings, in the sandbox's /etc.
  say "hyperfine: status"
  data=$QV_SANDBOX_STATE/upper/orlimo/quorvin
  mkdir -p "$data"
  chmod 0700 "$QV_SANDBOX_STATE/upper/orlimo" "$data"
  (
    umask 077
    echo "6f1c2a3e-0b7d-4c1e-9a55-2d8f0e4b7c11" >"$data/device_id"
    jq -n '{api_url: "https://localhost:8443", install_key: "bench-install-key",
      device_id: "6f1c2a3e-0b7d-4c1e-9a55-2d8f0e4b7c11", mqtt_endpoint: "localhost",
      mqtt_port: 8883, company_name: "Example Widgets Ltd"}' >"$data/config.json"
  )
  "$QV_SANDBOX" "$QV_SANDBOX_STATE" -- "$QV_QUORVIN" status >"$QV_WORK/status.out" 2>&1 ||
    say "(quorvin status exits $? here: $(head -n 1 "$QV_WORK/status.out"))"
  "$QV_SANDBOX" --net "$QV_SANDBOX_STATE" -- hyperfine -N --warmup 2 --runs "$hyper_runs" \
    -i --export-json "$QV_WORK/status.json" --style none "$QV_QUORVIN status" >&2
  read -r med lo hi < <(hyper_stats "$QV_WORK/status.json" 0)
  row "quorvin status, ms|$med|$lo|$hi||"
  rm -rf "${QV_SANDBOX_STATE:?}"
else
  row "quorvin --version, ms|not measured (hyperfine missing)|||"
fi

# ---- run: exec to the first message through the broker
key=bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
qv_netns_create
qv_platform_start --install-key "$key"
qv_publish_release stable "$("$QV_QUORVIN" --version | awk '{ print $3 }')" "$QV_QUORVIN"
qv_agent_prepare "$key" 60 300
jq 'del(.heartbeat_interval, .telemetry_interval, .discovery_interval, .log_level)' \
  "$QV_DATA/config.json" >"$QV_DATA/config.tmp"
mv "$QV_DATA/config.tmp" "$QV_DATA/config.json"
chmod 0600 "$QV_DATA/config.json"

# Milliseconds from the stamp written just before exec to the device's first PONG: a watcher
# on the broker (the console's certificate) PINGs the device every 5 ms from before the start.
# DEVICE STAMP COMMAND...
time_to_pong() {
  local device=$1 stamp=$2
  shift 2
  rm -f "$stamp"
  ip netns exec "$QV_NS" "$PY" "$here/lib/first_pong.py" localhost "$QV_MQTT_PORT" "$QV_STATE/ca/ca.pem" \
    "$QV_STATE/console/console.pem" "$QV_STATE/console/console.key" "$device" 5 60 \
    >"$QV_WORK/pong.out" 2>"$QV_WORK/pong.err" &
  watch_pid=$!
  local deadline=$((SECONDS + 15))
  until grep -qx ready "$QV_WORK/pong.err" 2>/dev/null; do
    if ! kill -0 "$watch_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$QV_WORK/pong.err" >&2
      return 1
    fi
    sleep 0.05
  done
  ip netns exec "$QV_NS" "$@" >/dev/null 2>"$QV_WORK/started.log" </dev/null &
  agent_pid=$!
  local status=0
  wait "$watch_pid" || status=$?
  watch_pid=""
  stop_agent
  if [ "$status" -ne 0 ] || [ ! -s "$stamp" ]; then
    cat "$QV_WORK/pong.err" >&2
    tail -n 20 "$QV_WORK/started.log" >&2
    return 1
  fi
  awk -v t0="$(cat "$stamp")" -v t1="$(cat "$QV_WORK/pong.out")" \
    'BEGIN { printf "%.1f", (t1 - t0) * 1000 }'
}

stop_agent() {
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
}

say "enrolling the agent (its first start)"
ip netns exec "$QV_NS" "$QV_SANDBOX" "$QV_SANDBOX_STATE" -- env PATH="$QV_FAKEBIN:$PATH" \
  "$QV_EXE_INSIDE" run >/dev/null 2>"$QV_WORK/agent-0.log" </dev/null &
agent_pid=$!
qv_wait_log "$QV_WORK/agent-0.log" 'MQTT cert material written' 60 ||
  { tail -n 20 "$QV_WORK/agent-0.log" >&2; exit 1; }
stop_agent
device=$(tr -d '\n' <"$QV_DATA/device_id")

have_python=0
if $PY -c 'import paho.mqtt.client, psutil' 2>/dev/null; then
  have_python=1
  mkdir -p "$QV_WORK/python"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=bench-python-agent" \
    -keyout "$QV_WORK/python/client.key" -out "$QV_WORK/python/client.csr" 2>/dev/null
  openssl x509 -req -in "$QV_WORK/python/client.csr" -CA "$QV_STATE/ca/ca.pem" \
    -CAkey "$QV_STATE/ca/ca.key" -CAcreateserial -days 2 -sha256 \
    -out "$QV_WORK/python/client.pem" 2>/dev/null
fi

ours=()
theirs=()
stamp='date +%s.%N >"$0"; exec "$@"'
for i in $(seq 1 "$runs"); do
  say "run $i: quorvin run"
  ours+=("$(time_to_pong "$device" "$QV_WORK/stamp-$i" "$QV_SANDBOX" "$QV_SANDBOX_STATE" -- \
    sh -c "$stamp" "$QV_WORK/stamp-$i" env PATH="$QV_FAKEBIN:$PATH" "$QV_EXE_INSIDE" run)")
  if [ "$have_python" = 1 ]; then
    say "run $i: Python agent"
    theirs+=("$(time_to_pong bench-python-agent "$QV_WORK/pstamp-$i" \
      sh -c "$stamp" "$QV_WORK/pstamp-$i" "$PY" "$here/reference/python_agent.py" \
      --host localhost --port "$QV_MQTT_PORT" --cafile "$QV_STATE/ca/ca.pem" \
      --cert "$QV_WORK/python/client.pem" --key "$QV_WORK/python/client.key" \
      --device-id bench-python-agent)")
  fi
done

stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%s %s %s\n", m, v[1], v[NR] }'; }
read -r med lo hi < <(stats "${ours[@]}")
if [ "$have_python" = 1 ]; then
  read -r ref _ _ < <(stats "${theirs[@]}")
  row "quorvin run: exec to its first PONG through the broker, ms|$med|$lo|$hi|$ref|Python agent"
else
  row "quorvin run: exec to its first PONG through the broker, ms|$med|$lo|$hi||"
fi

echo "## 5. Start-up"
echo
echo "| measure | Quorvin median | spread (min–max) | reference median | ratio | target |"
echo "|---|---|---|---|---|---|"
while IFS='|' read -r measure med lo hi ref title; do
  if [ -z "$lo" ]; then
    echo "| $measure | $med | | | | |"
    continue
  fi
  fmt() { awk -v v="$1" 'BEGIN { printf (v < 10 ? "%.2f" : "%.1f"), v }'; }
  if [ -n "$ref" ]; then
    ratio=$(awk -v a="$med" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')
    echo "| $measure | $(fmt "$med") | $(fmt "$lo")–$(fmt "$hi") | $(fmt "$ref") ($title) | $ratio | — |"
  else
    echo "| $measure | $(fmt "$med") | $(fmt "$lo")–$(fmt "$hi") | — | — | — |"
  fi
done <"$rows"
echo
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
echo "hyperfine: $hyper_runs runs after 2 warm-ups (no shell); quorvin run: $runs starts, each \
against the Python agent started the same way. Build: ${type:-unknown}. No target is set for \
start-up; the references are for scale."
[ "$smoke" = 1 ] && echo "Smoke run: the figures only show that the suite works."
exit 0
