#!/bin/sh
# Stages a 1 GiB artefact from a local HTTPS server the way an update does, and compares its
# throughput with curl fetching the same file from the same server to /dev/null in the same run.
# Also reports the staging process's peak memory (VmHWM) for a 1 MiB and a 1 GiB artefact: it
# must stay flat, since the artefact is streamed to disk and hashed in 64 KiB pieces.
#
# Staging writes the artefact to disk and reads it back for the digest, so it is expected to be
# slower than curl to /dev/null; the gap is what writing and hashing cost.
#
# usage: bench/update.sh [BUILD_DIR]   (BUILD_DIR defaults to build; traffic stays on loopback)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bench=$build/bench/update_bench
[ -x "$bench" ] || { echo "no $bench: build the project with its tests first" >&2; exit 1; }
command -v curl > /dev/null || { echo "curl is needed" >&2; exit 1; }

GIB=1073741824
MIB=1048576
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2> /dev/null && wait "$server_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$here/../tests/scripts/make-pki" "$work/pki" > /dev/null 2>&1
mkfifo "$work/hold"
"$bench" serve "$work/pki" "$MIB" "$GIB" < "$work/hold" > "$work/server.out" &
server_pid=$!
exec 3> "$work/hold"  # the server runs until this closes

echo "preparing the artefacts (digest of 1 GiB)..."
i=0
until grep -qx ready "$work/server.out"; do
  i=$((i + 1))
  [ "$i" -le 600 ] || { echo "server did not start" >&2; exit 1; }
  kill -0 "$server_pid" 2> /dev/null || { echo "server failed" >&2; exit 1; }
  sleep 0.2
done
port=$(sed -n 's/^port=//p' "$work/server.out")
digest() { sed -n "s/^sha256 $1 //p" "$work/server.out"; }
url() { echo "https://localhost:$port/artifact-$1"; }

curl_line=$(curl -sS --fail --cacert "$work/pki/ca.pem" -o /dev/null \
  -w '%{size_download} %{time_total}' "$(url $GIB)")
curl_bytes=${curl_line% *}
curl_seconds=${curl_line#* }

stage() {
  rm -rf "$work/stage"
  "$bench" stage "$(url "$1")" "$(digest "$1")" "$work/stage" "$work/pki/ca.pem"
}
big=$(stage $GIB)
small=$(stage $MIB)

field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
rate() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f MiB/s", b / s / 1048576 }'; }
big_seconds=$(field "$big" seconds)
echo
echo "1 GiB over HTTPS from 127.0.0.1:$port"
printf '  curl -o /dev/null : %8.2f s  %s\n' "$curl_seconds" "$(rate "$curl_bytes" "$curl_seconds")"
printf '  agent staging     : %8.2f s  %s  (download to disk, then SHA-256 of the file)\n' \
  "$big_seconds" "$(rate "$(field "$big" bytes)" "$big_seconds")"
awk -v a="$big_seconds" -v c="$curl_seconds" \
  'BEGIN { printf "  staging / curl    : %.2fx the time\n", a / c }'
echo
echo "peak memory of the staging process (VmHWM)"
printf '  1 MiB artefact: %6d KiB (before the transfer %d KiB)\n' \
  "$(field "$small" peak_rss_kib)" "$(field "$small" baseline_rss_kib)"
printf '  1 GiB artefact: %6d KiB (before the transfer %d KiB)\n' \
  "$(field "$big" peak_rss_kib)" "$(field "$big" baseline_rss_kib)"
growth=$(( $(field "$big" peak_rss_kib) - $(field "$small" peak_rss_kib) ))
echo "  growth from 1 MiB to 1 GiB: $growth KiB (flat: well under 1 MiB per GiB staged)"
