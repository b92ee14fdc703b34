#!/usr/bin/env bash
# A fleet meets its broker at once: N agents (separate `quorvin run` processes, each with its own
# data folder and its own device certificate from the development platform's enrolment) hold
# their sessions with one broker; the broker restarts under them. Measured: the time from the
# restart until every agent is connected and subscribed again (from the agents' own logs), and
# the peak number of connection attempts per second the broker saw (its "New connection" log
# lines, per second), with the total.
#
# Everything runs in one network namespace made for the run: the platform, and every agent in
# a mount namespace of its own (tests/scripts/mount-sandbox) whose /etc overlay holds its data folder.
#
# usage: bench/fleet.sh [--smoke] [--runs N] [--agents N] [--agent PROGRAM] BUILD_DIR   (as root)
#   --agents N       fleet size (default 200; --smoke: 5)
#   --agent PROGRAM  another build of the agent to run (to compare with an earlier one); the
#                    platform stays the build tree's
# Markdown on standard output, progress on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

smoke=0 runs=1 agents=200 agent_program=""
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 runs=1 agents=5 ;;
    --runs) runs=$2; shift ;;
    --agents) agents=$2; shift ;;
    --agent) agent_program=$2; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -eq 1 ] || { sed -n '12p' "$0" | sed 's/^# //' >&2; exit 2; }
[[ "$agents" =~ ^[1-9][0-9]*$ ]] || { echo "--agents takes a positive number" >&2; exit 2; }
build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "fleet.sh needs root (namespaces)" >&2; exit 1; }

say() { printf 'fleet: %s\n' "$*" >&2; }
# shellcheck source=lib/agent-and-platform.sh
. "$here/lib/agent-and-platform.sh"
if [ -n "$agent_program" ]; then
  QV_QUORVIN=$(cd "$(dirname "$agent_program")" && pwd)/$(basename "$agent_program")
  [ -x "$QV_QUORVIN" ] || { echo "no agent program $agent_program" >&2; exit 1; }
fi

results=$(mktemp /tmp/quorvin-fleet.XXXXXX)
pids=()
stop_fleet() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
finish() {
  stop_fleet
  qv_cleanup
  rm -f "$results"
}
trap finish EXIT
trap 'exit 130' INT TERM

# How many agents have logged their subscription at least COUNT times.
subscribed() { # COUNT
  grep -c 'INFO: Subscribed to ' "$QV_WORK"/fleet/*/agent.log 2>/dev/null |
    awk -F: -v count="$1" '$NF >= count { n++ } END { print n + 0 }'
}

# The broker's resident memory in KiB (the mosquitto process in the run's namespace).
broker_rss() {
  local pid
  for pid in $(ip netns pids "$QV_NS"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = mosquitto ]; then
      awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"
      return
    fi
  done
  echo 0
}

# Waits until all agents have subscribed COUNT times; false after TIMEOUT seconds.
wait_subscribed() { # COUNT TIMEOUT
  local began=$SECONDS
  while [ "$(subscribed "$1")" -lt "$agents" ]; do
    [ $((SECONDS - began)) -lt "$2" ] || return 1
    sleep 0.1
  done
}

one_run() {
  local run=$1 key i dir
  key=bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  qv_init
  qv_netns_create
  qv_platform_start --install-key "$key"
  qv_publish_release stable "$("$QV_QUORVIN" --version | awk '{ print $3 }')" "$QV_QUORVIN"
  # One agent's /etc as the testbed library writes it (trust, names, settings), then a copy per
  # agent; the shipped schedule, and no executable copy (no update runs here).
  qv_agent_prepare "$key" 60 300
  jq 'del(.heartbeat_interval, .telemetry_interval, .discovery_interval)' \
    "$QV_DATA/config.json" >"$QV_DATA/config.tmp"
  mv "$QV_DATA/config.tmp" "$QV_DATA/config.json"
  chmod 0600 "$QV_DATA/config.json"
  rm -rf "$QV_UPPER/orlimo/bin"
  mkdir -p "$QV_WORK/fleet"

  local rss_idle rss_fleet
  rss_idle=$(broker_rss)
  say "run $run: starting $agents agents"
  for i in $(seq 1 "$agents"); do
    dir=$QV_WORK/fleet/$i
    mkdir -p "$dir"
    cp -a "$QV_UPPER" "$dir/upper"
    # Not through a shell function: $! must be the sandbox itself, which execs the agent.
    ip netns exec "$QV_NS" "$QV_SANDBOX" "$dir" -- "$QV_QUORVIN" run \
      >/dev/null 2>"$dir/agent.log" </dev/null &
    pids+=("$!")
    # Enrolment signs a certificate per agent: a gentle start keeps the platform answering.
    sleep 0.05
  done
  if ! wait_subscribed 1 $((60 + agents)); then
    say "only $(subscribed 1) of $agents agents connected"
    tail -n 5 "$QV_WORK"/fleet/1/agent.log >&2
    return 1
  fi
  # Each agent's first update check (an HTTPS request 60 s after its start) is over before the
  # restart, so the connections opened meanwhile are the sessions' attempts alone.
  if [ "$smoke" = 0 ]; then
    say "run $run: all $agents agents connected; waiting out their first update checks"
    sleep 65
  fi
  say "run $run: restarting the broker"
  rss_fleet=$(broker_rss)
  local log=$QV_STATE/broker/mosquitto.log lines_before t0 t1 sampler
  lines_before=$(wc -l <"$log")
  # Connection attempts as the clients make them, refused ones included: the namespace's TCP
  # ActiveOpens counter, sampled every 0.1 s.
  (
    while [ ! -e "$QV_WORK/sampler.stop" ]; do
      printf '%s %s\n' "$(date +%s.%N)" \
        "$(ip netns exec "$QV_NS" awk '/^Tcp:/ && ++n == 2 { print $6 }' /proc/net/snmp)"
      sleep 0.1
    done
  ) >"$QV_WORK/opens" &
  sampler=$!
  sleep 0.5
  t0=$(date +%s.%N)
  "$root/scripts/platform" restart-broker "$QV_STATE" >/dev/null
  # Back within the back-off's cap (60 s) and a keep-alive (60 s), with some room.
  if ! wait_subscribed 2 150; then
    say "only $(subscribed 2) of $agents agents came back"
    touch "$QV_WORK/sampler.stop"
    wait "$sampler" || true
    return 1
  fi
  t1=$(date +%s.%N)
  sleep 1
  touch "$QV_WORK/sampler.stop"
  wait "$sampler" || true
  local opened
  opened=$(awk 'NR > 1 && $2 > last { per[int($1)] += $2 - last; total += $2 - last }
                { last = $2 }
                END { peak = 0; for (s in per) if (per[s] > peak) peak = per[s]
                      printf "%d %d\n", peak, total }' "$QV_WORK/opens")
  # The broker's log after the restart: "New connection from" per second of its time stamps.
  tail -n +"$((lines_before + 1))" "$log" |
    awk -v agents="$agents" -v t0="$t0" -v t1="$t1" -v idle="$rss_idle" -v fleet="$rss_fleet" \
      -v opened="$opened" '
      /New connection from/ { per[$1 " " $2]++; total++ }
      END {
        peak = 0
        for (s in per) if (per[s] > peak) peak = per[s]
        printf "%d %.2f %s %d %d %.1f\n", agents, t1 - t0, opened, peak, total,
          (fleet - idle) / agents
      }' >>"$results"
  stop_fleet
  qv_cleanup
}

for run in $(seq 1 "$runs"); do
  one_run "$run"
done

echo "## 6. Fleet after a broker restart"
echo
version=$("$QV_QUORVIN" --version 2>/dev/null | awk '{ print $NF }' || true)
echo "$runs run(s) of $agents agents (Quorvin ${version:-?}, $QV_QUORVIN), each a separate"
echo "\`quorvin run\` with its own data folder and device certificate, against the development"
echo "platform's broker in one network namespace on this machine. The broker restarts once"
echo "every agent is connected; *back* is the time from the restart until the last agent has"
echo "logged its new subscription. *Attempts* are the connections the clients open (the"
echo "namespace's TCP ActiveOpens, refused ones included), peak per second and in all; *accepted*"
echo "are the broker's \"New connection from\" lines, peak per second of its log's time stamps"
echo "(a broker that is starting up takes the connections waiting in its listen queue at once)."
echo "The broker's memory per session is its VmRSS with the fleet connected less its VmRSS"
echo "before, per agent."
[ "$smoke" = 1 ] && echo "Smoke run: the figures only show that the item works."
echo
echo "| run | agents | back after (s) | peak attempts/s | attempts | peak accepted/s | accepted | broker KiB per session |"
echo "|---|---|---|---|---|---|---|---|"
awk '{ printf "| %d | %d | %s | %d | %d | %d | %d | %s |\n", NR, $1, $2, $3, $4, $5, $6, $7 }' \
  "$results"
