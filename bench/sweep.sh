#!/usr/bin/env bash
# The /24 sweep: the agent's discovery (its defaults: the subnet of the outbound address, 50
# pings at a time) against the same method run by the shell
#   seq 1 254 | xargs -P 50 -I{} ping -c 1 -W 1 10.88.0.{}
# and against `fping -g 10.88.0.0/24`, all in the same throw-away network, mount, host-name and
# PID namespaces: a veth pair on 10.88.0.0/24 whose far end sits in a peer namespace holding a
# few answering addresses, so most pings go unanswered, as on a real office network.
# Wall time, CPU time (user + system of the sweep and every process it started) and the peak
# number of ping processes alive at once (sampled every 20 ms within the PID namespace).
#
# usage: bench/sweep.sh [--smoke] [--runs N] BUILD_DIR   (as root)
#   --smoke: 1 run, without fping (its rows show "-").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib_stats.sh
. "$here/lib_stats.sh"
bench_args "$@"

bench=$BENCH_BUILD/bench/sweep_bench
[ -x "$bench" ] || { bench_say "no $bench: build the project first"; exit 1; }
for tool in fping ping unshare nsenter ip; do
  command -v "$tool" >/dev/null || { bench_say "$tool is needed"; exit 1; }
done
answering="10.88.0.20 10.88.0.21 10.88.0.22 10.88.0.23"
state=$(mktemp -d /tmp/quorvin-sweep.XXXXXX)
trap 'rm -rf "$state"' EXIT
printf '127.0.0.1 localhost\n' >"$state/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$state/resolv.conf"
printf 'hosts: files dns\n' >"$state/nsswitch.conf"

# Inside: prints one line per run and method: "METHOD wall=S cpu=S peak=N alive=N".
inner() {
  set -euo pipefail
  local state=$1 bench=$2 runs=$3 answering=$4 with_fping=$5
  for f in hosts resolv.conf nsswitch.conf; do mount --bind "$state/$f" "/etc/$f"; done
  hostname quorvin-bench
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip addr add 10.88.0.1/24 dev v0
  ip link set v0 up
  ip route add default dev v0
  # The peer: a network namespace of its own holding the answering addresses.
  unshare -n sleep infinity &
  local peer=$!
  sleep 0.2
  ip link set v1 netns "/proc/$peer/ns/net"
  nsenter -t "$peer" -n ip link set lo up
  nsenter -t "$peer" -n ip link set v1 up
  local address
  for address in $answering; do nsenter -t "$peer" -n ip addr add "$address/24" dev v1; done
  # Wait until the first answering address does answer.
  for _ in $(seq 50); do ping -c 1 -W 1 "${answering%% *}" >/dev/null 2>&1 && break; done

  sampler() { # peak number of live ping processes until $state/done
    local peak=0 n name comm
    while [ ! -e "$state/done" ]; do
      n=0
      for comm in /proc/[0-9]*/comm; do
        read -r name 2>/dev/null <"$comm" || continue
        [ "$name" = ping ] && n=$((n + 1))
      done
      [ "$n" -gt "$peak" ] && peak=$n
      sleep 0.02
    done
    echo "$peak" >"$state/peak"
  }

  # timed METHOD COMMAND...: runs it with the sampler; the command's output goes to $state/out.
  timed() {
    local method=$1 sampler_pid wall cpu
    shift
    rm -f "$state/done" "$state/peak"
    sampler &
    sampler_pid=$!
    local TIMEFORMAT='%R %U %S'
    { time "$@" >"$state/out" 2>/dev/null; } 2>"$state/time" || true
    touch "$state/done"
    wait "$sampler_pid"
    read -r wall user sys <"$state/time"
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
    echo "$method wall=$wall cpu=$cpu peak=$(cat "$state/peak") alive=$(alive_of "$method")"
  }
  alive_of() {
    case $1 in
      agent) sed -n 's/^alive=\([0-9]*\).*/\1/p' "$state/out" ;;
      fping) grep -c . "$state/out" || true ;;
      shell) grep -c ' bytes from ' "$state/out" || true ;;
    esac
  }
  # shellcheck disable=SC2317  # called through timed
  shell_sweep() { seq 1 254 | xargs -P 50 -I{} ping -c 1 -W 1 10.88.0.{}; }

  local _run
  for _run in $(seq "$runs"); do
    timed agent "$bench"
    timed shell shell_sweep
    if [ "$with_fping" = 1 ]; then timed fping fping -a -g 10.88.0.0/24; fi
  done
  kill "$peer"
}

bench_say "sweep: $BENCH_RUNS run(s) of the agent, the shell and fping over 10.88.0.0/24"
unshare -n -m -u -p -f --mount-proc --propagation private -- \
  bash -c "$(declare -f inner); inner \"\$@\"" sweep "$state" "$bench" "$BENCH_RUNS" "$answering" \
  "$((1 - BENCH_SMOKE))" >"$state/results"
cat "$state/results" >&2

pick() { # METHOD FIELD: the values of all runs
  awk -v m="$1" '$1 == m' "$state/results" | while read -r line; do
    bench_field "$line" "$2"
  done | tr '\n' ' '
}
count=$(echo "$answering" | wc -w)
runs_text="$BENCH_RUNS run"
[ "$BENCH_RUNS" = 1 ] || runs_text+="s"
echo "## 3. Network sweep"
echo
echo "A /24 with $((count + 1)) answering addresses (the sweeping host's own and $count on a" \
  "peer namespace behind a veth pair), $runs_text, medians. References: the shell method" \
  "(\`seq 1 254 | xargs -P 50 -I{} ping -c 1 -W 1 …\`) and \`fping -a -g\`, same namespace," \
  "same run. CPU time is user + system of the sweep and all it started."
echo
bench_table_head
bench_row "wall time (s), against the shell" 2 "≤ 1.05×" "$(pick agent wall)" "$(pick shell wall)"
bench_row "wall time (s), against fping -g" 2 "—" "$(pick agent wall)" "$(pick fping wall)"
bench_row "CPU time (s), against the shell" 2 "—" "$(pick agent cpu)" "$(pick shell cpu)"
bench_row "CPU time (s), against fping -g" 2 "—" "$(pick agent cpu)" "$(pick fping cpu)"
bench_row "peak ping processes, against the shell" 0 "≤ 50" "$(pick agent peak)" "$(pick shell peak)"
bench_row "addresses found, against fping -g" 0 "$((count + 1))" "$(pick agent alive)" "$(pick fping alive)"
echo
