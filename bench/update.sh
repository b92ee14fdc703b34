#!/usr/bin/env bash
# Update staging: an artefact staged from a local HTTPS server the way an update does it
# (download to disk, SHA-256 checked against the manifest's, moved into place), against curl
# fetching the same file from the same server to /dev/null in the same run. Also the staging
# process's peak memory (VmHWM) for a 1 MiB and a large artefact: it must stay flat, since the
# artefact is streamed to disk and hashed piece by piece as it arrives.
#
# usage: bench/update.sh [--smoke] [--runs N] BUILD_DIR   (traffic stays on loopback)
#   The large artefact is 1 GiB, or 16 MiB with --smoke.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=bench/lib_stats.sh
. "$here/lib_stats.sh"
bench_args "$@"

bench=$BENCH_BUILD/bench/update_bench
[ -x "$bench" ] || { bench_say "no $bench: build the project with its tests first"; exit 1; }
command -v curl >/dev/null || { bench_say "curl is needed"; exit 1; }

MIB=1048576
big=1073741824 big_text="1 GiB"
if [ "$BENCH_SMOKE" = 1 ]; then big=$((16 * MIB)) big_text="16 MiB"; fi
work=$(mktemp -d /tmp/quorvin-update.XXXXXX)
server_pid=""
cleanup() {
  set +e
  exec 3>&-
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/tests/scripts/make-pki" "$work/pki" >/dev/null 2>&1
mkfifo "$work/hold"
"$bench" serve "$work/pki" "$MIB" "$big" <"$work/hold" >"$work/server.out" &
server_pid=$!
exec 3>"$work/hold" # the server runs until this closes

bench_say "update: preparing the artefacts (digest of $big_text)..."
for i in $(seq 601); do
  grep -qx ready "$work/server.out" && break
  [ "$i" -le 600 ] || { bench_say "server did not start"; exit 1; }
  kill -0 "$server_pid" 2>/dev/null || { bench_say "server failed"; exit 1; }
  sleep 0.2
done
port=$(sed -n 's/^port=//p' "$work/server.out")
digest() { sed -n "s/^sha256 $1 //p" "$work/server.out"; }
url() { echo "https://localhost:$port/artifact-$1"; }

stage() { # SIZE: the staging line
  rm -rf "$work/stage"
  "$bench" stage "$(url "$1")" "$(digest "$1")" "$1" "$work/stage" "$work/pki/ca.pem"
}

curl_rates="" stage_rates="" big_peaks="" small_peaks=""
for run in $(seq "$BENCH_RUNS"); do
  line=$(curl -sS --fail --cacert "$work/pki/ca.pem" -o /dev/null \
    -w '%{size_download} %{time_total}' "$(url "$big")")
  curl_rate=$(awk -v b="${line% *}" -v s="${line#* }" 'BEGIN { printf "%.1f", b / s / 1048576 }')
  big_line=$(stage "$big")
  small_line=$(stage "$MIB")
  stage_rate=$(awk -v b="$(bench_field "$big_line" bytes)" -v s="$(bench_field "$big_line" seconds)" \
    'BEGIN { printf "%.1f", b / s / 1048576 }')
  bench_say "update: run $run: curl $curl_rate MiB/s, staging $stage_rate MiB/s;" \
    "$big_text: $big_line; 1 MiB: $small_line"
  curl_rates+=" $curl_rate"
  stage_rates+=" $stage_rate"
  big_peaks+=" $(bench_field "$big_line" peak_rss_kib)"
  small_peaks+=" $(bench_field "$small_line" peak_rss_kib)"
done
rm -rf "$work/stage"

# shellcheck disable=SC2086  # lists of numbers
differences=$(paste -d' ' <(printf '%s\n' $big_peaks) <(printf '%s\n' $small_peaks) |
  awk '{ printf "%d ", $1 - $2 }')
runs_text="$BENCH_RUNS run"
[ "$BENCH_RUNS" = 1 ] || runs_text+="s"
echo "## 4. Update staging"
echo
echo "A $big_text artefact over HTTPS from a local server (127.0.0.1), $runs_text, medians." \
  "Reference for throughput: curl writing the same file from the same server to /dev/null;" \
  "for memory: the same staging of a 1 MiB artefact (peak VmHWM of the staging process)."
echo
bench_table_head
bench_row "throughput (MiB/s)" 1 "≥ 0.9×" "$stage_rates" "$curl_rates"
bench_row "peak memory, $big_text artefact (KiB)" 0 "—" "$big_peaks" "$small_peaks"
# shellcheck disable=SC2086
read -r -a stats < <(bench_stats $differences)
printf '| peak memory, %s minus 1 MiB artefact (KiB) | %s | %s–%s | 0 | — | < 1024 |\n' \
  "$big_text" "${stats[0]}" "${stats[1]}" "${stats[2]}"
echo
