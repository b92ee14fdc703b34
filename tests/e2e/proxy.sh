#!/usr/bin/env bash
# The real binary on a network where the platform is reachable only through a proxy: inside a
# network namespace the platform listens on 127.0.0.1 under the name platform.test, which the
# agent's hosts file puts at 127.0.0.2, where nothing listens (a direct connection is refused);
# an HTTP CONNECT proxy and a SOCKS5 proxy (tests/support/proxy_main.cpp), both asking for
# credentials, tunnel platform.test's two ports to the platform.
#   1. no proxy: enrolment fails, nothing reaches the proxies (the setup is proved)
#   2. HTTPS_PROXY in the agent's environment: enrols and connects through the CONNECT proxy
#   3. proxy_url socks5://… in config.json: enrols and connects through the SOCKS5 proxy
#   4. proxy_url http://… in config.json, beside an HTTPS_PROXY that leads nowhere: the
#      configured one wins
# Each time the proxy sees only tunnels to platform.test's API and MQTT ports, the agent's log
# names the proxy without its credentials, and the password is in no log line.
#
# usage: tests/e2e/proxy.sh QUORVIN DEVPLATFORM TEST_PROXY
# Exit status 0 passed, 1 failed, 77 skipped (not root, no namespaces).
set -uo pipefail

[ $# -eq 3 ] || { sed -n '15,16p' "$0" >&2; exit 2; }
# Read by sandbox.sh.
# shellcheck disable=SC2034
QV_QUORVIN=$(realpath "$1")
# shellcheck disable=SC2034
QV_DEVPLATFORM=$(realpath "$2")
TEST_PROXY=$(realpath "$3")
export DEVPLATFORM_BIN=$QV_DEVPLATFORM
QV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/testbed.sh
. "$QV_ROOT/scripts/lib/testbed.sh"

qv_require_namespaces

KEY=proxy-install-key-$RANDOM$RANDOM
PASSWORD=proxy-pw-$RANDOM$RANDOM
NAME=platform.test

trap qv_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
qv_init

step() { echo "--- $*"; }

fail() {
  echo "FAIL: $*"
  qv_dump_agent 25
  local kind
  for kind in http socks; do
    echo "=== $kind proxy's requests"
    cat "$QV_WORK/$kind.requests" 2>/dev/null
  done
  exit 1
}

log_of() { echo "$QV_WORK/agent-$1.log"; }

expect_log() { # RUN REGEX [TIMEOUT]
  qv_wait_log "$(log_of "$1")" "$2" "${3:-30}" || fail "start $1 never logged /$2/"
}

set_config() { # JQ-ASSIGNMENT
  (
    umask 077
    jq "$1" "$QV_DATA/config.json" >"$QV_DATA/config.json.tmp" &&
      mv "$QV_DATA/config.json.tmp" "$QV_DATA/config.json"
  ) || fail "could not edit config.json"
}

# Starts a proxy in the namespace and waits for its port. KIND OPTIONS...
start_proxy() {
  local kind=$1
  shift
  qv_ns "$TEST_PROXY" "$@" --user agent --password "$PASSWORD" "$QV_WORK/$kind.port" \
    "$QV_WORK/$kind.requests" "$NAME:$QV_API_PORT=$QV_API_PORT" \
    "$NAME:$QV_MQTT_PORT=$QV_MQTT_PORT" >"$QV_WORK/$kind.out" 2>&1 &
  local deadline=$((SECONDS + 10))
  until [ -s "$QV_WORK/$kind.port" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the $kind proxy did not start"
    sleep 0.1
  done
  : >>"$QV_WORK/$kind.requests"
}

# Lets the supervisor start the agent once more; prints the start's number.
next_start() {
  local run
  run=$(($(qv_run) + 1))
  rm -f "$QV_WORK/hold"
  qv_wait_run "$run" 20 || fail "start $run did not begin"
  echo "$run"
}

# Ends the running start; the supervisor waits for the next next_start.
end_start() {
  touch "$QV_WORK/hold"
  qv_agent_term >/dev/null || fail "the agent did not stop"
}

# Start RUN enrolled and connected through the KIND proxy, named as SHOWN with SOURCE.
expect_through() { # RUN KIND SHOWN SOURCE
  local run=$1 kind=$2 shown=$3 source=$4 before
  expect_log "$run" "\[quorvin\.agent\] INFO: Registration successful"
  expect_log "$run" "\[quorvin\.mqtt\] INFO: Connecting to MQTT broker $NAME:$QV_MQTT_PORT through the proxy $shown \($source\)$"
  expect_log "$run" "\[quorvin\.mqtt\] INFO: Connected to MQTT broker$"
  expect_log "$run" "\[quorvin\.mqtt\] INFO: Subscribed to orlimo/quorvin/"
  local line want
  for want in "$NAME:$QV_API_PORT" "$NAME:$QV_MQTT_PORT"; do
    if [ "$kind" = http ]; then line="CONNECT $want HTTP/1.1"; else line="SOCKS5 CONNECT $want"; fi
    qv_wait_log "$QV_WORK/$kind.requests" "^$line\$" 5 || fail "the $kind proxy saw no tunnel to $want"
  done
  before=$(grep -cvE "^(CONNECT|SOCKS5 CONNECT) $NAME:($QV_API_PORT|$QV_MQTT_PORT)( HTTP/1\.1)?$" \
    "$QV_WORK/$kind.requests")
  [ "$before" = 0 ] || fail "the $kind proxy saw other requests: $(cat "$QV_WORK/$kind.requests")"
  ! grep -qF -- "$PASSWORD" "$(log_of "$run")" || fail "start $run logged the proxy's password"
  echo "    start $run: enrolled and connected through the $kind proxy ($source)"
}

qv_netns_create
qv_ns "$QV_ROOT/scripts/platform" start "$QV_STATE" --listen 127.0.0.1 --api-port "$QV_API_PORT" \
  --mqtt-port "$QV_MQTT_PORT" --hostname "$NAME" --install-key "$KEY" \
  >"$QV_WORK/platform-start.out" 2>&1 || fail "the platform did not start: $(cat "$QV_WORK/platform-start.out")"
start_proxy http
start_proxy socks --socks5
HTTP_URL="http://agent:$PASSWORD@127.0.0.1:$(cat "$QV_WORK/http.port")"
HTTP_SHOWN="http://127.0.0.1:$(cat "$QV_WORK/http.port")"
SOCKS_URL="socks5://agent:$PASSWORD@127.0.0.1:$(cat "$QV_WORK/socks.port")"
SOCKS_SHOWN="socks5://127.0.0.1:$(cat "$QV_WORK/socks.port")"

qv_agent_prepare "$KEY" 5 60 DEBUG
echo "127.0.0.2 $NAME" >>"$QV_UPPER/hosts"
set_config ".api_url = \"https://$NAME:$QV_API_PORT\"
  | .update_manifest_base_url = \"https://$NAME:$QV_API_PORT/downloads/quorvin\""

step "no proxy: the platform is out of reach"
qv_supervisor_start || fail "the supervisor did not start the agent"
expect_log 1 "\[quorvin\.agent\] (ERROR|WARNING): Registration failed: .*(Connection refused|Could not connect|Couldn't connect)"
sleep 1
if [ -s "$QV_WORK/http.requests" ] || [ -s "$QV_WORK/socks.requests" ]; then
  fail "a proxy was used without being set"
fi
! grep -q "Connected to MQTT broker" "$(log_of 1)" || fail "connected without a proxy"
echo "    start 1: registration refused, neither proxy used"
end_start

step "HTTPS_PROXY in the service's environment"
printf 'HTTPS_PROXY=%s\nNO_PROXY=localhost\n' "$HTTP_URL" >"$QV_WORK/agent.env"
run=$(next_start)
expect_through "$run" http "$HTTP_SHOWN" HTTPS_PROXY
end_start
: >"$QV_WORK/http.requests"

step "proxy_url socks5://… in config.json"
rm -f "$QV_WORK/agent.env"
set_config ".proxy_url = \"$SOCKS_URL\""
run=$(next_start)
expect_through "$run" socks "$SOCKS_SHOWN" proxy_url
end_start

step "proxy_url http://… wins over an HTTPS_PROXY that leads nowhere"
printf 'HTTPS_PROXY=http://127.0.0.1:9\n' >"$QV_WORK/agent.env"
set_config ".proxy_url = \"$HTTP_URL\""
run=$(next_start)
expect_through "$run" http "$HTTP_SHOWN" proxy_url
end_start

for run in $(seq 1 "$(qv_run)"); do
  ! grep -qF -- "$PASSWORD" "$(log_of "$run")" || fail "start $run logged the proxy's password"
done
qv_supervisor_stop || fail "the supervisor did not stop"
echo "PASS"
