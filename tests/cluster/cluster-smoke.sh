#!/usr/bin/env bash
# Runs bench/cluster.sh --smoke and checks what it saw: every agent answered before and after
# the kill, and the cross-device attempt got nothing through. Exit 77 (skipped) without root or
# without ejabberd.
# usage: cluster-smoke.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root (namespaces)"; exit 77; fi
if ! ls -d /usr/lib/*/ejabberd-* >/dev/null 2>&1 || ! command -v erl >/dev/null; then
  echo "SKIP: Debian's ejabberd package is not installed"
  exit 77
fi
results=$(mktemp /tmp/quorvin-cluster-smoke.XXXXXX)
trap 'rm -f "$results"' EXIT
"$root/bench/cluster.sh" --smoke --json "$results" "$1"
fail() { echo "FAIL: $*"; jq -c . "$results"; exit 1; }
jq -e 'select(.scenario | startswith("kill")) | .baseline_answered == .devices' "$results" \
  >/dev/null || fail "not every agent answered the baseline PING"
jq -e 'select(.scenario | startswith("kill")) | .back_all_s != null' "$results" >/dev/null ||
  fail "not every agent answered again after the kill"
jq -e 'select(.cross_device) | .cross_device | (.subscribe | startswith("granted") | not)
       and .delivered_to_intruder == 0 and .answered_by_target == false' "$results" \
  >/dev/null || fail "the cross-device attempt got through"
echo "PASS: every agent back after the kill, cross-device attempt refused"
