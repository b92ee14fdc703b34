# shellcheck shell=bash
# The test bed the demo and the end-to-end tests share: a private network namespace holding the
# development platform and the agent, the agent run in its own mount namespace by
# tests/scripts/mount-sandbox (its data folder, trust store and executable in that sandbox's
# upper layer), a supervisor loop standing in for the service manager, and (in
# testbed-watch.sh, sourced here) the console and waits on what comes back.
#
# Source it, set QV_ROOT (the repository) and the programs (QV_QUORVIN, QV_QUORVIN_NEXT,
# QV_DEVPLATFORM), call qv_init, and `trap qv_cleanup EXIT`. Needs root.
#
# Layout of the work folder ($QV_WORK):
#   platform/            the platform's state folder (CA, install key, broker, releases, log)
#   agent/upper/...      the sandbox's upper layer over /etc: what the agent writes to /etc
#   agent/upper/orlimo/quorvin/   the agent's data folder (config.json, mqtt/, updates/)
#   agent/upper/orlimo/bin/quorvin  the agent's executable (a copy; the update swaps it)
#   fakebin/shutdown     the stand-in found first on the agent's PATH
#   agent-N.log          standard error (the log) of the agent's N-th start; agent-N.out its output
#   exits                one line per ended start: "N STATUS EPOCH_SECONDS"
#   messages.jsonl       the console's watch output, one message per line
#   reboots              what the stand-in shutdown was called with

# shellcheck source=testbed-watch.sh
. "$(dirname "${BASH_SOURCE[0]}")/testbed-watch.sh"

QV_API_PORT=8443
QV_MQTT_PORT=8883
# The namespace's own small network, swept by the agent's discovery: the primary address and
# three neighbours that answer pings (all addresses of the namespace itself).
QV_LAN_PRIMARY=10.213.7.1
QV_LAN_NEIGHBOURS=(10.213.7.20 10.213.7.21 10.213.7.22)
QV_LAN_NAMES=(printer.lan.test nas.lan.test camera.lan.test)

qv_say() { printf '%s\n' "$*" >&2; }

# Creates the work folder and the names used by everything else.
qv_init() {
  : "${QV_ROOT:?}" "${QV_QUORVIN:?}" "${QV_DEVPLATFORM:?}"
  QV_WORK=$(mktemp -d /tmp/quorvin-e2e.XXXXXX)
  chmod 0755 "$QV_WORK"
  QV_STATE=$QV_WORK/platform
  QV_SANDBOX_STATE=$QV_WORK/agent
  QV_UPPER=$QV_SANDBOX_STATE/upper
  QV_DATA=$QV_UPPER/orlimo/quorvin
  # The executable lives in the sandbox's /etc overlay, on the same file system as the data
  # folder's staged updates: the swap renames the staged file over it.
  QV_EXE=$QV_UPPER/orlimo/bin/quorvin
  QV_EXE_INSIDE=/etc/orlimo/bin/quorvin
  QV_FAKEBIN=$QV_WORK/fakebin
  QV_SANDBOX=$QV_ROOT/tests/scripts/mount-sandbox
  QV_NS=""
  QV_SUPERVISOR_PID=""
  QV_WATCH_PID=""
  QV_DEVICE=""
  mkdir -p "$QV_STATE" "$QV_UPPER" "$QV_FAKEBIN"
  : >"$QV_WORK/exits"
  : >"$QV_WORK/messages.jsonl"
}

# Ends the calling test as skipped (status 77) unless it runs as root and can create network
# namespaces, which every sandboxed run of the agent needs.
qv_require_namespaces() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network and mount namespaces)"
    exit 77
  fi
  local probe=quorvin-probe-$$
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "SKIP: cannot create network namespaces"
    exit 77
  fi
  ip netns del "$probe"
}

# Runs a command inside the namespace.
qv_ns() { ip netns exec "$QV_NS" "$@"; }

# The namespace: loopback, and with "lan" a veth pair carrying a private /24 with a few
# answering addresses and a default route through it, so the agent's outbound-address probe
# finds that /24 and its sweep never leaves the namespace.
qv_netns_create() {
  local name
  name=quorvin-e2e-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  ip netns add "$name"
  QV_NS=$name
  ip -n "$QV_NS" link set lo up
  if [ "${1:-}" = lan ]; then
    ip -n "$QV_NS" link add qv0 type veth peer name qv1
    ip -n "$QV_NS" link set qv0 up
    ip -n "$QV_NS" link set qv1 up
    ip -n "$QV_NS" addr add "$QV_LAN_PRIMARY/24" dev qv0
    local address
    for address in "${QV_LAN_NEIGHBOURS[@]}"; do
      ip -n "$QV_NS" addr add "$address/24" dev qv0
    done
    ip -n "$QV_NS" route add default dev qv0
  fi
}

# Starts the platform ($QV_DEVPLATFORM, not whatever build/ holds) in the namespace. Arguments
# go to `scripts/platform start`.
qv_platform_start() {
  DEVPLATFORM_BIN=$QV_DEVPLATFORM qv_ns "$QV_ROOT/scripts/platform" start "$QV_STATE" --listen 127.0.0.1 \
    --api-port "$QV_API_PORT" --mqtt-port "$QV_MQTT_PORT" --hostname localhost "$@" \
    >"$QV_WORK/platform-start.out" 2>&1 || {
    cat "$QV_WORK/platform-start.out" >&2
    return 1
  }
}

# What the platform's start printed (addresses, CA, install key file).
qv_platform_summary() { cat "$QV_WORK/platform-start.out"; }

# Puts a release on a channel: the artefact for Linux hosts.
qv_publish_release() { # CHANNEL VERSION FILE
  local dir=$QV_STATE/releases/$1/$2
  mkdir -p "$dir"
  cp "$3" "$dir/linux.tmp"
  mv "$dir/linux.tmp" "$dir/linux"
}

# The agent's sandbox: the files it finds in /etc, written into the upper layer before it
# starts. INSTALL_KEY HEARTBEAT TELEMETRY (seconds) [LOG_LEVEL]
qv_agent_prepare() {
  local key=$1 heartbeat=$2 telemetry=$3 level=${4:-INFO}
  # Trust: the host's roots plus the platform's CA, for this sandbox only.
  mkdir -p "$QV_UPPER/ssl/certs"
  {
    if [ -f /etc/ssl/certs/ca-certificates.crt ]; then cat /etc/ssl/certs/ca-certificates.crt; fi
    cat "$QV_STATE/ca/ca.pem"
  } >"$QV_UPPER/ssl/certs/ca-certificates.crt"
  # Names: localhost and the neighbours from a hosts file; DNS goes to loopback, where nothing
  # answers, so a look-up fails at once instead of waiting for the machine's resolver.
  {
    echo "127.0.0.1 localhost"
    local i
    for i in "${!QV_LAN_NEIGHBOURS[@]}"; do
      echo "${QV_LAN_NEIGHBOURS[$i]} ${QV_LAN_NAMES[$i]}"
    done
  } >"$QV_UPPER/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$QV_UPPER/resolv.conf"
  if [ -f /etc/nsswitch.conf ]; then
    sed 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf >"$QV_UPPER/nsswitch.conf"
  else
    echo "hosts: files dns" >"$QV_UPPER/nsswitch.conf"
  fi

  # The settings an operator's setup would have written.
  mkdir -p "$QV_DATA"
  chmod 0700 "$QV_UPPER/orlimo" "$QV_DATA"
  (
    umask 077
    jq -n --arg key "$key" --arg level "$level" --argjson hb "$heartbeat" --argjson tm "$telemetry" \
      --arg api "https://localhost:$QV_API_PORT" \
      '{api_url: $api, install_key: $key, company_name: "Example Widgets Ltd",
        contact_name: "Dana Example", contact_email: "it@example.test",
        heartbeat_interval: $hb, telemetry_interval: $tm, discovery_interval: 3600,
        log_level: $level, update_channel: "stable", auto_update_enabled: true,
        update_manifest_base_url: ($api + "/downloads/quorvin")}' >"$QV_DATA/config.json"
  )

  # The platform's update signing key, pinned as an installer would: from now on the agent
  # takes only manifests the platform signed.
  if [ -f "$QV_STATE/update_signing_key.pem" ]; then
    install -m 0600 "$QV_STATE/update_signing_key.pem" "$QV_DATA/update_signing_key.pem"
  fi

  # The executable: a copy, which the update replaces.
  mkdir -p "$(dirname "$QV_EXE")"
  cp "$QV_QUORVIN" "$QV_EXE"
  chmod 0755 "$QV_EXE"

  # Nothing the agent starts can reboot this machine.
  cat >"$QV_FAKEBIN/shutdown" <<EOF
#!/bin/sh
echo "\$*" >>"$QV_WORK/reboots"
echo "(stand-in shutdown) The host would now reboot: shutdown \$*"
EOF
  chmod 0755 "$QV_FAKEBIN/shutdown"
}

# Runs the agent's executable once in its sandbox (for status, --version).
qv_agent_once() {
  qv_ns "$QV_SANDBOX" "$QV_SANDBOX_STATE" -- env PATH="$QV_FAKEBIN:$PATH" "$QV_EXE_INSIDE" "$@"
}

# The supervisor: starts `quorvin run` in the sandbox and starts it again whenever it ends,
# as launchd's KeepAlive or systemd's Restart= would, after a pause of a second. It stops when
# $QV_WORK/stop exists, and waits while $QV_WORK/hold exists. Each start gets the variables of
# $QV_WORK/agent.env (NAME=VALUE lines) as it is then, as a unit's Environment= would give them.
qv_supervisor_start() {
  (
    trap '' INT
    run=0
    while [ ! -e "$QV_WORK/stop" ]; do
      while [ -e "$QV_WORK/hold" ] && [ ! -e "$QV_WORK/stop" ]; do sleep 0.2; done
      [ -e "$QV_WORK/stop" ] && break
      run=$((run + 1))
      extra=()
      if [ -f "$QV_WORK/agent.env" ]; then mapfile -t extra <"$QV_WORK/agent.env"; fi
      ip netns exec "$QV_NS" "$QV_SANDBOX" "$QV_SANDBOX_STATE" -- \
        env PATH="$QV_FAKEBIN:$PATH" ${extra[@]+"${extra[@]}"} "$QV_EXE_INSIDE" run \
        >"$QV_WORK/agent-$run.out" 2>"$QV_WORK/agent-$run.log" </dev/null &
      pid=$!
      echo "$pid" >"$QV_WORK/agent.pid.tmp"
      mv "$QV_WORK/agent.pid.tmp" "$QV_WORK/agent.pid"
      echo "$run" >"$QV_WORK/agent.run.tmp"
      mv "$QV_WORK/agent.run.tmp" "$QV_WORK/agent.run"
      status=0
      wait "$pid" || status=$?
      echo "$run $status $(date +%s.%N)" >>"$QV_WORK/exits"
      [ -e "$QV_WORK/stop" ] || sleep 1
    done
  ) &
  QV_SUPERVISOR_PID=$!
  qv_wait_run 1 10
}

# The number of the agent's current start, and its PID.
qv_run() { cat "$QV_WORK/agent.run" 2>/dev/null || echo 0; }
qv_agent_pid() { cat "$QV_WORK/agent.pid"; }

# Whether start N has ended; prints its exit status.
qv_exit_of() { awk -v n="$1" '$1 == n { print $2; found = 1 } END { exit !found }' "$QV_WORK/exits"; }
qv_exit_time_of() { awk -v n="$1" '$1 == n { print $3 }' "$QV_WORK/exits"; }

# Waits until start N is under way. RUN TIMEOUT
qv_wait_run() {
  local deadline=$((SECONDS + $2))
  while [ "$(qv_run)" -lt "$1" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Waits until start N has ended; prints its exit status. RUN TIMEOUT
qv_wait_exit() {
  local deadline=$((SECONDS + $2))
  until qv_exit_of "$1" >/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  qv_exit_of "$1"
}

# Sends SIGTERM to the running agent and waits for it to end; prints "STATUS SECONDS": SECONDS
# from the signal until the process began to exit (the kernel's PF_EXITING flag, set once the
# agent's own code has ended; or the process gone). Not until the supervisor sees it end: the
# exit then also tears down the agent's private mount namespace, whose overlay flushes the
# whole file system under the work folder, which takes as long as that file system's backlog
# (a second or more on a busy machine) and is no part of the agent. The supervisor starts it
# again unless told to stop first.
qv_agent_term() {
  local run pid start stat exiting deadline=$((SECONDS + 30)) status
  run=$(qv_run)
  pid=$(qv_agent_pid)
  start=$(date +%s.%N)
  kill -TERM "$pid"
  while stat=$(cat "/proc/$pid/stat" 2>/dev/null); do
    read -r -a stat <<<"${stat##*) }"  # from the third field on: state ... flags (the ninth)
    if [ "${stat[0]}" = Z ] || (( stat[6] & 0x4 )); then break; fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
  exiting=$(date +%s.%N)
  status=$(qv_wait_exit "$run" 30) || return 1
  echo "$status $(awk -v a="$start" -v b="$exiting" 'BEGIN { printf "%.2f", b - a }')"
}

# Ends the supervision: no restart after the agent's next exit.
qv_supervisor_stop() {
  touch "$QV_WORK/stop"
  local deadline=$((SECONDS + 30))
  while kill -0 "$QV_SUPERVISOR_PID" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  wait "$QV_SUPERVISOR_PID" 2>/dev/null || true
  QV_SUPERVISOR_PID=""
}

# Cleans up everything this run made: the agent, the supervisor, the console, the platform,
# any process left in the namespace, the namespace, and the work folder (kept when
# QV_KEEP_WORK=1).
qv_cleanup() {
  set +e
  [ -n "${QV_WORK:-}" ] || return 0
  touch "$QV_WORK/stop"
  if [ -n "$QV_SUPERVISOR_PID" ] && kill -0 "$QV_SUPERVISOR_PID" 2>/dev/null; then
    local run
    run=$(qv_run)
    if [ "$run" -gt 0 ] && ! qv_exit_of "$run" >/dev/null; then
      kill -TERM "$(qv_agent_pid)" 2>/dev/null
    fi
    local deadline=$((SECONDS + 10))
    while kill -0 "$QV_SUPERVISOR_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.1
    done
    kill -KILL "$QV_SUPERVISOR_PID" 2>/dev/null
    wait "$QV_SUPERVISOR_PID" 2>/dev/null
  fi
  if [ -n "$QV_WATCH_PID" ]; then
    kill -TERM "$QV_WATCH_PID" 2>/dev/null
    wait "$QV_WATCH_PID" 2>/dev/null
  fi
  if [ -f "$QV_STATE/platform.pid" ]; then
    "$QV_ROOT/scripts/platform" stop "$QV_STATE" >/dev/null 2>&1
  fi
  if [ -n "$QV_NS" ]; then
    # Whatever still runs in the namespace was started here.
    local pid
    for pid in $(ip netns pids "$QV_NS" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    sleep 0.2
    ip netns del "$QV_NS" 2>/dev/null
  fi
  if [ "${QV_KEEP_WORK:-0}" = 1 ]; then
    qv_say "Work folder kept: $QV_WORK"
  else
    rm -rf "$QV_WORK"
  fi
  QV_WORK=""
}
