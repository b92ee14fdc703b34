#!/usr/bin/env bash
# A fleet on a clustered broker: N agents hold their sessions with a 3-node cluster behind one
# broker name with three addresses; the node holding most of them is killed, later another is
# hung (SIGSTOP). Measured for each broker (ejabberd's MQTT and RabbitMQ's MQTT plugin, both
# from Debian's packages): the time from the failure until every agent answers a PING again,
# PINGs lost and answered twice, connections per agent, broker memory per session, and a
# device's attempt on another device's topics (refused, nothing delivered).
#
# Everything runs in namespaces made for the run: a hub namespace with a bridge, one namespace
# per broker node, and the fleet's namespace (the development platform, which enrols the
# devices and issues their certificates, the console's driver, and every agent in a mount
# namespace of its own, as bench/fleet.sh runs them). The nodes run by hand as their package's
# user with configuration, data, logs and cookie under a folder of the run; no system service
# of either package is started.
#
# usage: bench/cluster.sh [--smoke] [--runs N] [--agents N] [--brokers LIST] [--agent PROGRAM]
#                         [--no-hang] [--persistent yes|no] [--json FILE] BUILD_DIR   (as root)
#   --smoke          ejabberd only, 6 agents, the kill only (the test command's short version)
#   --agents N       fleet size (default 30)
#   --json FILE      also write the scenarios' figures to FILE, one JSON object a line
#   --brokers LIST   "ejabberd rabbitmq" (default; or ejabberd,rabbitmq), or one of them
#   --persistent     write mqtt_persistent_session to the agents' settings for RabbitMQ
#                    (default yes: its quorum queues need a session that is not clean; an agent
#                    that does not know the setting ignores it)
# Markdown on standard output, progress on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

smoke=0 runs=1 agents=30 brokers="ejabberd rabbitmq" agent_program="" hang=1 persistent=yes json=""
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 agents=6 brokers=ejabberd hang=0 ;;
    --runs) runs=$2; shift ;;
    --agents) agents=$2; shift ;;
    --brokers) brokers=${2//,/ }; shift ;;
    --agent) agent_program=$2; shift ;;
    --no-hang) hang=0 ;;
    --persistent) persistent=$2; shift ;;
    --json) json=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || { sed -n '16,17p' "$0" | sed 's/^# //' >&2; exit 2; }
[[ "$agents" =~ ^[1-9][0-9]*$ ]] && [ "$agents" -ge 3 ] || { echo "--agents takes 3 or more" >&2; exit 2; }
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "cluster.sh needs root (namespaces)" >&2; exit 1; }

say() { printf 'cluster: %s\n' "$*" >&2; }
title="## 7. Fleet on a clustered broker"
missing=()
for broker in $brokers; do
  case $broker in
    ejabberd) command -v erl >/dev/null && [ -d /usr/lib/x86_64-linux-gnu/ejabberd-23.01-1 ] ||
      [ -n "$(ls -d /usr/lib/*/ejabberd-* 2>/dev/null)" ] || missing+=(ejabberd) ;;
    rabbitmq) [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || missing+=(rabbitmq-server) ;;
    *) echo "unknown broker $broker" >&2; exit 2 ;;
  esac
done
if [ ${#missing[@]} -gt 0 ]; then
  printf '%s\n\nNot measured: %s not installed (bench/run installs it; --smoke does not).\n' \
    "$title" "${missing[*]}"
  exit 0
fi

# shellcheck source=lib/agent-and-platform.sh
. "$here/lib/agent-and-platform.sh"
if [ -n "$agent_program" ]; then
  QV_QUORVIN=$(cd "$(dirname "$agent_program")" && pwd)/$(basename "$agent_program")
  [ -x "$QV_QUORVIN" ] || { echo "no agent program $agent_program" >&2; exit 1; }
fi
# shellcheck source=lib/cluster-brokers.sh
. "$here/lib/cluster-brokers.sh"
EJ_EBIN_LIBS=$(dirname "$(ls -d /usr/lib/*/ejabberd-* 2>/dev/null | head -n 1)" 2>/dev/null || echo /usr/lib)

results=$(mktemp /tmp/quorvin-cluster-results.XXXXXX)
pids=()
CB_WORK=""
stop_fleet() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
driver_pid=""
teardown() {
  set +e
  [ -z "$driver_pid" ] || { kill -TERM "$driver_pid"; wait "$driver_pid"; driver_pid=""; }
  stop_fleet
  cb_network_remove
  qv_cleanup
  [ -z "$CB_WORK" ] || [ "${QV_KEEP_WORK:-0}" = 1 ] || rm -rf "$CB_WORK"
  CB_WORK=""
}
trap 'teardown; rm -f "$results"' EXIT
trap 'exit 130' INT TERM

fleet_dirs() { seq 1 "$agents" | sed "s|^|$QV_WORK/fleet/|"; }
# Agents whose log has a line matching REGEX at least COUNT times.
agents_with() { # REGEX COUNT
  local dir n=0 seen
  for dir in $(fleet_dirs); do
    seen=$(grep -c -- "$1" "$dir/agent.log" 2>/dev/null || true)
    [ "${seen:-0}" -lt "$2" ] || n=$((n + 1))
  done
  echo "$n"
}
count_lines() { cat "$QV_WORK"/fleet/*/agent.log 2>/dev/null | grep -c -- "$1" || true; }
# TCP connections opened in the fleet's namespace so far (the kernel's ActiveOpens): the agents'
# attempts, refused ones included, and the few HTTPS requests and console sessions besides.
active_opens() { ip netns exec "$QV_NS" awk '/^Tcp:/ && ++n == 2 { print $6 }' /proc/net/snmp; }
# The three nodes' memory in KiB, each after a full garbage collection of its VM: "RESIDENT
# ERLANG", their VmRSS and what their VMs have allocated (ejabberd's TLS state lives outside
# the VM, in OpenSSL's heap, so only the resident size holds it; RabbitMQ's is inside).
total_memory() { # KIND
  local n erlang=0 bytes
  for n in 1 2 3; do
    bytes=$(cb_node_memory "$n" "$1" 2>/dev/null | tr -dc 0-9)
    erlang=$((erlang + ${bytes:-0}))
  done
  echo "$(($(cb_node_rss 1) + $(cb_node_rss 2) + $(cb_node_rss 3))) $((erlang / 1024))"
}
# The node with the most sessions, and another one for the console: "VICTIM CONSOLE".
pick_nodes() {
  local n best=1 most=-1 sessions
  for n in 1 2 3; do
    sessions=$(cb_node_sessions "$n")
    if [ "$sessions" -gt "$most" ]; then most=$sessions best=$n; fi
  done
  echo "$best $((best % 3 + 1))"
}

# One scenario through the console's driver; its JSON report on standard output.
drive() { # CONSOLE_NODE ACTION_SCRIPT WINDOW [cross]
  local extra=()
  [ "$broker" = ejabberd ] && extra+=(--send-username)
  if [ "${4:-}" = cross ]; then
    local a b
    a=$(cat "$QV_WORK/fleet/1/upper/orlimo/quorvin/device_id")
    b=$(cat "$QV_WORK/fleet/2/upper/orlimo/quorvin/device_id")
    extra+=(--cross-cert "$QV_WORK/fleet/1/upper/orlimo/quorvin/mqtt/client.crt"
      --cross-key "$QV_WORK/fleet/1/upper/orlimo/quorvin/mqtt/client.key"
      --cross-user "$a" --cross-target "$b")
  fi
  # In the background and waited for, so that an interruption ends the run at once.
  ip netns exec "$QV_NS" timeout $(($3 + 120)) "$PY" "$here/lib/cluster_drive.py" \
    --host "$(cb_node_addr "$1")" --port "$CB_PORT" --ca "$CB_WORK/pki/ca.pem" \
    --cert "$CB_WORK/pki/console.pem" --key "$CB_WORK/pki/console.key" \
    --devices "$QV_WORK/devices" --action "$2" --window "$3" "${extra[@]}" \
    >"$CB_WORK/drive.json" &
  driver_pid=$!
  wait "$driver_pid"
  driver_pid=""
  cat "$CB_WORK/drive.json"
}
action_file() { # NAME COMMANDS: a script the driver runs at the failure
  printf '#!/bin/bash\n%s\n' "$2" >"$CB_WORK/$1"
  chmod 0755 "$CB_WORK/$1"
  echo "$CB_WORK/$1"
}

# Appends one line per scenario to $results: broker, scenario, the driver's JSON, and the
# connection counts per agent.
record() { # SCENARIO JSON CONNECTED_BEFORE ATTEMPTS_BEFORE NODE_SESSIONS
  local connected attempts
  connected=$(( $(count_lines 'Connected to MQTT broker') - $3 ))
  attempts=$(( $(active_opens) - $4 ))
  jq -c --arg broker "$broker" --arg scenario "$1" --argjson agents "$agents" \
    --argjson connected "$connected" --argjson attempts "$attempts" --arg sessions "$5" \
    --argjson per_session "$per_session" --arg setting "$setting" \
    '. + {broker: $broker, scenario: $scenario, agents: $agents, connected: $connected,
          attempts: $attempts, sessions: $sessions, kib_per_session: $per_session,
          setting: $setting}' <<<"$2" >>"$results"
}

one_broker() { # RUN
  local key i dir n order
  key=bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  CB_PREFIX=qcb-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
  CB_COOKIE=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # Under /var/tmp: the brokers' users cannot reach into a private /tmp.
  CB_WORK=$(mktemp -d /var/tmp/quorvin-cluster.XXXXXX)
  chmod 0755 "$CB_WORK"
  qv_init
  qv_netns_create
  cb_network_create
  # The platform's enrolment answers with the broker name (its own mosquitto, on the fleet's
  # loopback, is not used).
  qv_ns "$root/scripts/platform" start "$QV_STATE" --listen 127.0.0.1 --api-port "$QV_API_PORT" \
    --mqtt-port "$QV_MQTT_PORT" --hostname "$CB_NAME" --install-key "$key" \
    >"$QV_WORK/platform-start.out" 2>&1 || { cat "$QV_WORK/platform-start.out" >&2; return 1; }
  qv_publish_release stable "$("$QV_QUORVIN" --version | awk '{ print $3 }')" "$QV_QUORVIN"
  cb_certificates
  say "run $1: bringing up the $broker cluster"
  case $broker in
    ejabberd) ej_cluster_up ;;
    rabbitmq) rb_cluster_up ;;
  esac
  local memory_idle
  sleep 10  # past the joins' restarts
  memory_idle=$(total_memory "$broker")

  qv_agent_prepare "$key" 60 300
  setting="clean session"
  local filter='del(.heartbeat_interval, .telemetry_interval, .discovery_interval)'
  if [ "$broker" = rabbitmq ] && [ "$persistent" = yes ]; then
    filter+=' | .mqtt_persistent_session = true'
    setting="mqtt_persistent_session: true"
  fi
  jq "$filter" "$QV_DATA/config.json" >"$QV_DATA/config.tmp"
  mv "$QV_DATA/config.tmp" "$QV_DATA/config.json"
  chmod 0600 "$QV_DATA/config.json"
  rm -rf "$QV_UPPER/orlimo/bin"
  mkdir -p "$QV_WORK/fleet"
  say "run $1: starting $agents agents"
  for i in $(seq 1 "$agents"); do
    dir=$QV_WORK/fleet/$i
    mkdir -p "$dir"
    cp -a "$QV_UPPER" "$dir/upper"
    # The broker name's three addresses, rotated per agent as a round-robin name server
    # would answer, so each node starts with a third of the fleet.
    for n in 0 1 2; do
      order=$(( (i + n) % 3 + 1 ))
      echo "$(cb_node_addr "$order") $CB_NAME"
    done >>"$dir/upper/hosts"
    ip netns exec "$QV_NS" "$QV_SANDBOX" "$dir" -- "$QV_QUORVIN" run \
      >/dev/null 2>"$dir/agent.log" </dev/null &
    pids+=("$!")
    sleep 0.05
  done
  # Each device's user and permissions from its enrolment record, as the platform's
  # provisioning would write them (RabbitMQ; ejabberd takes the certificate's CN itself).
  local deadline=$((SECONDS + 300)) added=" " id adding=()
  while [ "$(agents_with 'INFO: Subscribed to ' 1)" -lt "$agents" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      say "only $(agents_with 'INFO: Subscribed to ' 1) of $agents agents connected"
      tail -n 5 "$QV_WORK"/fleet/1/agent.log >&2
      return 1
    fi
    if [ "$broker" = rabbitmq ]; then
      # Each rabbitmqctl call takes about a second: the new devices' users side by side.
      for id in $(find "$QV_STATE/devices" -name '*.json' -printf '%f\n' 2>/dev/null | sed 's/\.json$//'); do
        case $added in *" $id "*) continue ;; esac
        rb_add_device "$id" &
        adding+=("$!")
        added+="$id "
      done
      for id in "${adding[@]}"; do wait "$id" || true; done
      adding=()
    fi
    sleep 0.5
  done
  for i in $(seq 1 "$agents"); do cat "$QV_WORK/fleet/$i/upper/orlimo/quorvin/device_id"; echo; done \
    >"$QV_WORK/devices"
  # A fleet's sessions are old when a node fails. An agent's back-off starts again only after a
  # connection that lasted 30 s, so where the broker refused the first attempts (RabbitMQ,
  # before a device's user exists) the sessions are given that long first; otherwise 10 s.
  if [ "$(count_lines 'MQTT connection failed')" -gt 0 ]; then sleep 35; else sleep 10; fi
  per_session=$(awk -v a="$(total_memory "$broker")" -v b="$memory_idle" -v n="$agents" \
    'BEGIN { split(a, x, " "); split(b, y, " ")
             printf "\"%.1f / %.1f\"", (x[1] - y[1]) / n, (x[2] - y[2]) / n }')
  say "run $1: all $agents agents subscribed ($per_session KiB per session)"

  local victim console sessions json c0 a0 action
  read -r victim console <<<"$(pick_nodes)"
  sessions="$(cb_node_sessions 1)/$(cb_node_sessions 2)/$(cb_node_sessions 3)"
  say "run $1: sessions per node $sessions; killing node $victim"
  c0=$(count_lines 'Connected to MQTT broker') a0=$(active_opens)
  action=$(action_file kill "$(declare -f cb_node_ns cb_node_kill)
CB_PREFIX=$CB_PREFIX; cb_node_kill $victim")
  drive "$console" "$action" "$([ "$smoke" = 1 ] && echo 60 || echo 120)" cross >/dev/null
  json=$(cat "$CB_WORK/drive.json")
  say "run $1: $json"
  record "kill node $victim" "$json" "$c0" "$a0" "$sessions"
  if [ "$(jq -r '.back_all_s' <<<"$json")" = null ]; then
    # Not all back while the node was down: how long after it comes back.
    say "run $1: not every agent came back; restarting node $victim"
    c0=$(count_lines 'Connected to MQTT broker') a0=$(active_opens)
    action=$(action_file restart "say() { :; }
$(declare -p QV_NS QV_STATE CB_PREFIX CB_WORK CB_COOKIE)
. $here/lib/cluster-brokers.sh
EJ_EBIN_LIBS=$EJ_EBIN_LIBS
$([ "$broker" = ejabberd ] && echo ej || echo rb)_restart $victim")
    drive "$console" "$action" 150 >/dev/null
    json=$(cat "$CB_WORK/drive.json")
    say "run $1: $json"
    record "node $victim back" "$json" "$c0" "$a0" "-"
  elif [ "$smoke" = 0 ]; then
    say "run $1: restarting node $victim"
    case $broker in ejabberd) ej_restart "$victim" ;; rabbitmq) rb_restart "$victim" ;; esac
  fi
  if [ "$hang" = 1 ]; then
    sleep 5
    read -r victim console <<<"$(pick_nodes)"
    sessions="$(cb_node_sessions 1)/$(cb_node_sessions 2)/$(cb_node_sessions 3)"
    say "run $1: sessions per node $sessions; stopping node $victim (SIGSTOP) for up to 150 s"
    c0=$(count_lines 'Connected to MQTT broker') a0=$(active_opens)
    action=$(action_file hang "$(declare -f cb_node_ns cb_node_signal)
CB_PREFIX=$CB_PREFIX; cb_node_signal $victim STOP")
    drive "$console" "$action" 150 >/dev/null
    json=$(cat "$CB_WORK/drive.json")
    say "run $1: $json"
    cb_node_signal "$victim" CONT
    record "hang node $victim" "$json" "$c0" "$a0" "$sessions"
  fi
  teardown
}

for run in $(seq 1 "$runs"); do
  for broker in $brokers; do one_broker "$run"; done
done

[ -z "$json" ] || cp "$results" "$json"
echo "$title"
echo
version=$("$QV_QUORVIN" --version 2>/dev/null | awk '{ print $NF }' || true)
echo "$runs run(s) of $agents agents (Quorvin ${version:-?}, $QV_QUORVIN) against 3-node"
echo "clusters from Debian's packages, each node in a network namespace of its own, behind"
echo "one broker name with the three addresses (rotated per agent). *Back* is the time from"
echo "the failure until the agent answers a PING sent after it (the console sends every agent"
echo "a PING each second, QoS 1): first, median, last of all agents; *cut off* are the agents with"
echo "a PING lost or late, and the median of their times. *Lost*: PINGs the broker acknowledged"
echo "that were never answered; *twice*: PONGs beyond the first; *late*: answered more than 5 s"
echo "after they were sent. *Accepted / attempts* per agent from the failure to the end of the"
echo "scenario: the agents' \"Connected to MQTT broker\" lines, and the TCP connections opened in"
echo "the fleet's namespace (ActiveOpens: refused ones included, and the console's and a few HTTPS"
echo "requests besides)."
echo "KiB per session: the nodes' VmRSS / their Erlang VMs' allocated memory (each after a"
echo "garbage collection) with the fleet connected less before, per agent."
echo "Cross-device: device 1's own certificate subscribing to and publishing a PING on"
echo "device 2's commands topic."
[ "$smoke" = 1 ] && echo "Smoke run: the figures only show that the item works."
echo
echo "| broker | session | scenario | sessions per node | back: first / median / last (s) | cut off: median back (s) | not back | PINGs sent | lost | twice | late | accepted / attempts per agent | KiB per session: resident / Erlang |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
jq -r '[.broker, .setting, .scenario, .sessions,
        "\(.back_min_s // "-") / \(.back_median_s // "-") / \(.back_all_s // "not all")",
        "\(.cut_off // "-"): \(.cut_off_back_median_s // "-")",
        (.not_back | length), .pings_sent, .pings_lost, .pongs_duplicated, .pongs_late,
        "\((.connected / .agents * 10 | round) / 10) / \((.attempts / .agents * 10 | round) / 10)",
        .kib_per_session] | map(tostring) | "| " + join(" | ") + " |"' "$results"
echo
echo "Cross-device attempts (device 1 on device 2's topics):"
echo
jq -r 'select(.cross_device) | "- \(.broker): connect \(.cross_device.connect), subscribe \(.cross_device.subscribe), publish \(.cross_device.publish); messages delivered to the intruder: \(.cross_device.delivered_to_intruder); the intruder'"'"'s PING answered by device 2: \(.cross_device.answered_by_target)"' "$results"
