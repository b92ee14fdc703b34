#!/usr/bin/env bash
# Idle footprint of `quorvin run` against the agents people already run, in the same run and
# the same window: collectd (cpu, memory, df plugins), zabbix_agentd (all its processes),
# prometheus-node-exporter, a small Python agent on paho-mqtt and psutil, and the floor of an
# idle mTLS session alone (mosquitto_sub).
#
# Each run starts the local development platform (its mutual-TLS broker) and everything else in
# a fresh network namespace with a private /24 and a few answering neighbours, so the agent's
# first sweep stays inside it; the agent runs in its own mount namespace with a throw-away
# data folder (enrolled by a first start, then started again as its service would be) and
# the configuration's defaults for its schedule and duties (heartbeat 60 s,
# telemetry 300 s, discovery 3600 s, the update check 60 s after the first sweep and then every
# six hours). Once the first sweep and the first update check are over (the steady state),
# every process tree is sampled at the start and the end of the window:
# VmRSS, VmHWM and PSS at the end; CPU time (schedstat) and context switches over the window.
#
# usage: bench/footprint.sh [--smoke] [--runs N] [--window SECONDS] [--mappings] BUILD_DIR   (as root)
# Markdown on standard output, progress on standard error. --mappings adds, per run, where the
# agent's and the session floor's resident sets live (RSS and PSS per mapped file).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

smoke=0 runs=3 window=60 by_mapping=0
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 runs=1 window=3 ;;
    --runs) runs=$2; shift ;;
    --window) window=$2; shift ;;
    --mappings) by_mapping=1 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || { sed -n '17p' "$0" | sed 's/^# //' >&2; exit 2; }
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "footprint.sh needs root (namespaces)" >&2; exit 1; }

say() { printf 'footprint: %s\n' "$*" >&2; }
# Everything runs as a service manager would start it, without the OpenSSL variables a login
# shell may carry: with SSL_CERT_FILE set the agent parses and keeps the whole bundle of roots
# instead of reading a root from the hashed directory when a chain needs it.
unset SSL_CERT_FILE SSL_CERT_DIR
# shellcheck source=lib/agent-and-platform.sh
. "$here/lib/agent-and-platform.sh"

# The references this machine has; a missing one is left out and named in the document.
declare -A have=()
missing=()
check() { # NAME PROGRAM PACKAGE
  if [ -x "$2" ]; then have[$1]=1; else missing+=("$3"); fi
}
check collectd /usr/sbin/collectd collectd-core
check zabbix /usr/sbin/zabbix_agentd zabbix-agent
check node_exporter /usr/bin/prometheus-node-exporter prometheus-node-exporter
if $PY -c 'import paho.mqtt.client, psutil' 2>/dev/null; then
  have[python]=1
else
  missing+=("python3-paho-mqtt/python3-psutil")
fi

results=$(mktemp /tmp/quorvin-footprint.XXXXXX)
by_file=$(mktemp /tmp/quorvin-footprint-mappings.XXXXXX)
pids=()
stop_references() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
finish() {
  stop_references
  qv_cleanup
  rm -f "$results" "$by_file"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The references' configurations, in the run's work folder. Loopback only, files in $1.
write_configs() {
  local dir=$1
  mkdir -p "$dir/collectd" "$dir/zabbix"
  cat >"$dir/collectd/collectd.conf" <<EOF
Hostname "bench"
FQDNLookup false
BaseDir "$dir/collectd"
PIDFile "$dir/collectd/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
Interval 10
LoadPlugin cpu
LoadPlugin memory
LoadPlugin df
<Plugin df>
  MountPoint "/"
</Plugin>
EOF
  # As the package's own configuration: passive checks from loopback, active checks towards
  # loopback (where no server answers), the default three listeners.
  cat >"$dir/zabbix/zabbix_agentd.conf" <<EOF
PidFile=$dir/zabbix/zabbix_agentd.pid
LogFile=$dir/zabbix/zabbix_agentd.log
LogFileSize=0
Server=127.0.0.1
ServerActive=127.0.0.1
ListenIP=127.0.0.1
Hostname=bench
AllowRoot=1
EOF
}

# A client certificate from the platform's CA for the Python agent (CN = its device id).
python_cert() {
  local dir=$1
  mkdir -p "$dir/python"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=bench-python-agent" \
    -keyout "$dir/python/client.key" -out "$dir/python/client.csr" 2>/dev/null
  openssl x509 -req -in "$dir/python/client.csr" -CA "$QV_STATE/ca/ca.pem" \
    -CAkey "$QV_STATE/ca/ca.key" -CAcreateserial -days 2 -sha256 \
    -out "$dir/python/client.pem" 2>/dev/null
}

start_reference() { # NAME COMMAND... (in the namespace, in the background)
  local name=$1
  shift
  # Not through a shell function: $! must be the program itself (ip netns exec execs it).
  ip netns exec "$QV_NS" "$@" >"$QV_WORK/$name.out" 2>"$QV_WORK/$name.err" </dev/null &
  pids+=("$!")
  subjects+=("$name=$!")
}

one_run() {
  local run=$1 key
  key=bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  qv_init
  # The smoke run skips the /24 (its sweep alone takes seconds); discovery then fails at once.
  if [ "$smoke" = 1 ]; then qv_netns_create; else qv_netns_create lan; fi
  qv_platform_start --install-key "$key"
  # The running version on the stable channel: the update check finds nothing newer.
  qv_publish_release stable "$("$QV_QUORVIN" --version | awk '{ print $3 }')" "$QV_QUORVIN"
  write_configs "$QV_WORK"
  [ -n "${have[python]:-}" ] && python_cert "$QV_WORK"
  qv_agent_prepare "$key" 60 300
  # Stripped, as a package installs it.
  if command -v strip >/dev/null; then strip "$QV_EXE"; fi
  # The schedule and duties from the configuration's defaults, as an operator's setup leaves
  # them: only what names the local platform stays.
  jq 'del(.heartbeat_interval, .telemetry_interval, .discovery_interval, .log_level)' \
    "$QV_DATA/config.json" >"$QV_DATA/config.tmp"
  mv "$QV_DATA/config.tmp" "$QV_DATA/config.json"
  chmod 0600 "$QV_DATA/config.json"

  subjects=()
  local started=$SECONDS
  [ -n "${have[collectd]:-}" ] && start_reference collectd /usr/sbin/collectd -f -C "$QV_WORK/collectd/collectd.conf"
  [ -n "${have[zabbix]:-}" ] && start_reference zabbix /usr/sbin/zabbix_agentd -f -c "$QV_WORK/zabbix/zabbix_agentd.conf"
  [ -n "${have[node_exporter]:-}" ] && start_reference node_exporter \
    /usr/bin/prometheus-node-exporter --web.listen-address=127.0.0.1:9100
  [ -n "${have[python]:-}" ] && start_reference python $PY "$here/reference/python_agent.py" \
    --host localhost --port "$QV_MQTT_PORT" --cafile "$QV_STATE/ca/ca.pem" \
    --cert "$QV_WORK/python/client.pem" --key "$QV_WORK/python/client.key" \
    --device-id bench-python-agent
  # The first start enrols; the service's next start is the one measured.
  # The floor of holding such a session: mosquitto_sub idle on the same broker with the same
  # kind of client certificate (libmosquitto and OpenSSL, nothing else).
  [ -n "${have[python]:-}" ] && command -v mosquitto_sub >/dev/null && start_reference session_floor \
    "$(command -v mosquitto_sub)" -h localhost -p "$QV_MQTT_PORT" --cafile "$QV_STATE/ca/ca.pem" \
    --cert "$QV_WORK/python/client.pem" --key "$QV_WORK/python/client.key" -i bench-session-floor \
    -q 1 -t orlimo/quorvin/bench-python-agent/commands
  qv_supervisor_start
  qv_wait_log "$QV_WORK/agent-1.log" 'MQTT cert material written' 60 ||
    { tail -n 20 "$QV_WORK/agent-1.log" >&2; return 1; }
  qv_agent_term >/dev/null
  qv_wait_run 2 30
  subjects+=("quorvin=$(qv_agent_pid)")

  say "run $run: waiting for the agent's first sweep"
  local log=$QV_WORK/agent-2.log
  qv_wait_log "$log" 'Connected to MQTT broker' 60 || { tail -n 20 "$log" >&2; return 1; }
  qv_wait_log "$log" 'Discovered [0-9]+ devices|Discovery failed|Could not determine local subnet' 90 || { tail -n 20 "$log" >&2; return 1; }
  if [ -n "${have[python]:-}" ]; then
    qv_wait_log "$QV_WORK/python.err" '^connected' 30 || { cat "$QV_WORK/python.err" >&2; return 1; }
  fi
  # The first update check follows the sweep by 60 s, and then only every six hours: the
  # window starts after it, in the steady state (the smoke run does not wait for it).
  # A check that finds nothing newer logs nothing, so the wait is by the clock.
  if [ "$smoke" = 0 ]; then
    say "run $run: waiting for the agent's first update check (60 s after the sweep)"
    local swept=$SECONDS
    while [ $((SECONDS - swept)) -lt 65 ]; do sleep 1; done
  fi
  # Give the references a few seconds past their own start-up as well.
  while [ $((SECONDS - started)) -lt 5 ]; do sleep 0.5; done

  say "run $run: measuring for $window s (${subjects[*]%%=*})"
  local t0 t1
  $PY "$here/lib/footprint.py" sample "${subjects[@]}" >"$QV_WORK/before.json"
  t0=$(date +%s.%N)
  sleep "$window"
  $PY "$here/lib/footprint.py" sample "${subjects[@]}" >"$QV_WORK/after.json"
  t1=$(date +%s.%N)
  $PY "$here/lib/footprint.py" delta "$QV_WORK/before.json" "$QV_WORK/after.json" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" >>"$results"
  if ! kill -0 "$(qv_agent_pid)" 2>/dev/null || [ "$(qv_run)" -ne 2 ]; then
    say "the agent ended during the window"; tail -n 20 "$log" >&2; return 1
  fi
  if [ "$by_mapping" = 1 ]; then
    local shown=("quorvin=$(qv_agent_pid)") subject
    for subject in "${subjects[@]}"; do
      [[ $subject == session_floor=* ]] && shown+=("$subject")
    done
    { echo "Run $run:"; echo; $PY "$here/lib/footprint.py" mappings "${shown[@]}"; } >>"$by_file"
  fi
  stop_references
  qv_cleanup
}

for run in $(seq 1 "$runs"); do
  one_run "$run"
done

echo "## 1. Idle footprint"
echo
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
note="$runs run(s), a window of $window s each, starting after the agent's first sweep and \
its first update check (60 s later; then every 6 h); \
${type:-unknown} build; every subject in the same network namespace and window. CPU from schedstat \
(plus reaped children); wake-ups are context switches per second; memory of all processes of a \
tree summed."
if [ ${#missing[@]} -gt 0 ]; then
  note="$note Not measured (package missing): ${missing[*]}."
fi
[ "$smoke" = 1 ] && note="$note Smoke run: the figures only show that the suite works."
$PY "$here/lib/footprint.py" report "$results" --note "$note"
if [ "$by_mapping" = 1 ]; then echo; echo "Resident set by mapping, at the end of each window:"; echo; cat "$by_file"; fi
