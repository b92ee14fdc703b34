# shellcheck shell=bash
# The test bed's watching side (sourced by scripts/lib/testbed.sh, which says how to use both):
# the console and its watch of what devices publish, waits on logs and messages, the checks a
# scenario is made of, and what to show when one fails.

# What helps to see why a scenario failed: the last LINES of each agent log and the exits.
qv_dump_agent() { # LINES
  local log
  for log in "$QV_WORK"/agent-*.log; do
    [ -f "$log" ] || continue
    echo "=== ${log##*/} (last $1 lines)"
    tail -n "$1" "$log"
  done
  echo "=== exits"
  cat "$QV_WORK/exits"
}

# Runs a condition and calls the script's own `fail` with MESSAGE when it does not hold; the
# condition's output is not shown. CONDITION-COMMAND... -- MESSAGE
qv_check() {
  local args=()
  while [ "$1" != "--" ]; do
    args+=("$1")
    shift
  done
  shift
  "${args[@]}" >/dev/null 2>&1 || fail "$*"
}

# Waits for a line matching an extended regular expression in a file. FILE REGEX TIMEOUT [COUNT]
qv_wait_log() {
  local file=$1 regex=$2 deadline=$((SECONDS + $3)) count=${4:-1} seen
  while :; do
    seen=$(grep -cE -- "$regex" "$file" 2>/dev/null)  # nothing while the file is missing
    [ "${seen:-0}" -lt "$count" ] || return 0
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The device id, once the agent has made it.
qv_device_id() {
  local deadline=$((SECONDS + ${1:-20}))
  while [ ! -s "$QV_DATA/device_id" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  QV_DEVICE=$(tr -d '\n' <"$QV_DATA/device_id")
  echo "$QV_DEVICE"
}

# The console, in the namespace.
qv_console() { qv_ns "$QV_DEVPLATFORM" console --state "$QV_STATE" "$@"; }

# Starts the console's watch of every device, one compact line per message, into
# messages.jsonl, and waits until it is subscribed.
qv_watch_start() {
  qv_console watch --compact >>"$QV_WORK/messages.jsonl" 2>"$QV_WORK/watch.err" </dev/null &
  QV_WATCH_PID=$!
  qv_wait_log "$QV_WORK/watch.err" '^Watching' 15
}

# The number of messages seen so far: a mark for qv_wait_message.
qv_mark() { wc -l <"$QV_WORK/messages.jsonl"; }

# Waits for a message after MARK for which the jq condition holds ($dev is the device id) and
# prints it (one line). MARK TIMEOUT JQ_CONDITION
qv_wait_message() {
  local mark=$1 deadline=$((SECONDS + $2)) condition=$3 found
  while :; do
    found=$(tail -n "+$((mark + 1))" "$QV_WORK/messages.jsonl" |
      jq -c -R --arg dev "$QV_DEVICE" "fromjson? | select($condition)" 2>/dev/null | head -n 1)
    if [ -n "$found" ]; then
      echo "$found"
      return 0
    fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Conditions for qv_wait_message.
qv_is_type() { echo ".message.device_id == \$dev and .message.type == \"$1\""; }
qv_is_event() {
  echo ".message.device_id == \$dev and .message.type == \"EVENT\" and .message.payload.event_type == \"$1\""
}
