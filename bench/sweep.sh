#!/bin/sh
# Times a full /24 sweep inside throw-away network, mount, host-name and PID namespaces (a
# veth pair on 10.88.0.0/24 with nothing else on it, so 253 of the 254 pings go unanswered)
# and reports the peak number of ping processes alive at once.
#
# The bound the design implies: 254 pings, 50 at a time, about 1 s each, so about 6 s; at most
# 50 pings at once.
#
# usage: bench/sweep.sh [BUILD_DIR]   (as root; BUILD_DIR defaults to build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bench=$build/bench/sweep_bench
[ -x "$bench" ] || { echo "no $bench: build the project first" >&2; exit 1; }
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
printf '127.0.0.1 localhost\n' > "$state/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "$state/resolv.conf"
printf 'hosts: files dns\n' > "$state/nsswitch.conf"

unshare -n -m -u -p -f --mount-proc --propagation private -- sh -c '
  set -eu
  state=$1 bench=$2
  for f in hosts resolv.conf nsswitch.conf; do mount --bind "$state/$f" "/etc/$f"; done
  hostname quorvin-bench
  ip link set lo up
  ip link add v0 type veth peer name v1
  ip link set v0 up
  ip link set v1 up
  ip addr add 10.88.0.1/24 dev v0
  ip route add default dev v0

  # Sample the ping processes of this PID namespace until the sweep ends.
  (
    peak=0
    while [ ! -e "$state/done" ]; do
      n=0
      for comm in /proc/[0-9]*/comm; do
        read -r name 2>/dev/null < "$comm" || continue
        [ "$name" = ping ] && n=$((n + 1))
      done
      [ "$n" -gt "$peak" ] && peak=$n
      sleep 0.01
    done
    echo "$peak" > "$state/peak"
  ) &
  sampler=$!
  "$bench" > "$state/result"
  touch "$state/done"
  wait "$sampler"
' bench "$state" "$bench"

result=$(cat "$state/result")
peak=$(cat "$state/peak")
echo "sweep of 10.88.0.0/24: $result"
echo "bound: about 6 s (254 pings, 50 at a time, 1 s each); peak live ping processes: $peak (bound 50)"
[ "$peak" -le 50 ]
