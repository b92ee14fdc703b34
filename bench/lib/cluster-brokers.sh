# shellcheck shell=bash
# The network and the broker nodes of bench/cluster.sh (sourced). A hub namespace holds a
# bridge; the fleet's namespace ($QV_NS, the platform and the agents) and one namespace per
# broker node hang on it by veth pairs. Each node is a broker run by hand from Debian's package
# as the package's own user, with its configuration, data, logs and Erlang cookie in its folder
# under $CB_WORK; no system service is started. Needs $CB_WORK, $CB_PREFIX, $QV_NS, $QV_STATE.

CB_SUBNET=10.231.0
# The fleet's address shares as many leading bits with each node's (25), so that the resolver's
# address sorting (longest matching prefix first) keeps the order of the hosts file.
CB_FLEET_ADDR=$CB_SUBNET.100
CB_NODE_ADDRS=("$CB_SUBNET.11" "$CB_SUBNET.12" "$CB_SUBNET.13")
CB_NAME=broker.cluster.test
CB_PORT=8883
CB_NAMESPACES=()
EJ_EBIN_LIBS=/usr/lib/x86_64-linux-gnu

cb_node_ns() { echo "$CB_PREFIX-n$1"; }  # N (1..3)
cb_node_addr() { echo "${CB_NODE_ADDRS[$(($1 - 1))]}"; }

# The hub with its bridge, the three node namespaces, and the fleet's namespace joined to it.
cb_network_create() {
  local hub=$CB_PREFIX-hub n ns
  ip netns add "$hub"
  CB_NAMESPACES+=("$hub")
  ip -n "$hub" link set lo up
  ip -n "$hub" link add br0 type bridge
  ip -n "$hub" link set br0 up
  cb_attach() { # NS ADDRESS TAG
    ip -n "$hub" link add "p$3" type veth peer name cb0 netns "$1"
    ip -n "$hub" link set "p$3" master br0 up
    ip -n "$1" addr add "$2/24" dev cb0
    ip -n "$1" link set cb0 up
  }
  for n in 1 2 3; do
    ns=$(cb_node_ns "$n")
    ip netns add "$ns"
    CB_NAMESPACES+=("$ns")
    ip -n "$ns" link set lo up
    cb_attach "$ns" "$(cb_node_addr "$n")" "n$n"
  done
  cb_attach "$QV_NS" "$CB_FLEET_ADDR" fleet
}

# Kills whatever runs in the node and hub namespaces (all started here) and removes them.
cb_network_remove() {
  local ns pid
  for ns in "${CB_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  sleep 0.3
  for ns in "${CB_NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  CB_NAMESPACES=()
}

# The nodes' server certificate (the broker name and every node address) and the console's
# client certificate (CN bench-console), both from the platform's CA.
cb_certificates() {
  local dir=$CB_WORK/pki
  mkdir -p "$dir"
  local san="DNS:$CB_NAME" n
  for n in 1 2 3; do san+=",IP:$(cb_node_addr "$n")"; done
  cb_issue() { # NAME SUBJECT EXTENSIONS
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$2" \
      -keyout "$dir/$1.key" -out "$dir/$1.csr" 2>/dev/null
    printf '%s\n' "$3" >"$dir/$1.ext"
    openssl x509 -req -in "$dir/$1.csr" -CA "$QV_STATE/ca/ca.pem" -CAkey "$QV_STATE/ca/ca.key" \
      -CAcreateserial -days 2 -extfile "$dir/$1.ext" -out "$dir/$1.pem" 2>/dev/null
  }
  cb_issue server "/CN=$CB_NAME" "subjectAltName=$san
extendedKeyUsage=serverAuth"
  cb_issue console "/CN=bench-console" "extendedKeyUsage=clientAuth"
  cat "$dir/server.pem" "$dir/server.key" >"$dir/server-bundle.pem"
  cp "$QV_STATE/ca/ca.pem" "$dir/ca.pem"
  chmod 0644 "$dir"/*.pem
}

# A node's folder, owned by the broker's system user, with the cluster's cookie. KIND N USER
cb_node_dir() {
  local dir=$CB_WORK/$1$2
  mkdir -p "$dir/log" "$dir/data"
  printf '%s' "$CB_COOKIE" >"$dir/.erlang.cookie"
  chmod 0400 "$dir/.erlang.cookie"
  cp "$CB_WORK/pki/server-bundle.pem" "$CB_WORK/pki/server.pem" "$CB_WORK/pki/server.key" \
    "$CB_WORK/pki/ca.pem" "$dir/"
  chown -R "$3:$3" "$dir"
  echo "$dir"
}

# Runs a command in node N's namespace as USER with HOME in the node's folder. N USER DIR CMD...
cb_as_node() {
  local n=$1 user=$2 dir=$3
  shift 3
  ip netns exec "$(cb_node_ns "$n")" setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i HOME="$dir" PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# Resident memory (KiB) of the Erlang VMs in node N's namespace.
cb_node_rss() {
  local pid total=0 rss
  for pid in $(ip netns pids "$(cb_node_ns "$1")"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = beam.smp ] || continue
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    total=$((total + ${rss:-0}))
  done
  echo "$total"
}

# Collects the garbage of every process on node N's VM; prints the memory (bytes) it then has.
cb_node_memory() { # N KIND
  local expression='[erlang:garbage_collect(P) || P <- erlang:processes()], erlang:memory(total)'
  case $2 in
    ejabberd) ej_rpc "$1" "$expression" ;;
    rabbitmq) rb_ctl "$1" -q eval "$expression." ;;
  esac
}

# Established MQTT sessions on node N (the console's included).
cb_node_sessions() {
  ip netns exec "$(cb_node_ns "$1")" ss -Htn state established "( sport = :$CB_PORT )" | wc -l
}

# Kills every process of node N (as a machine that dies), or stops/resumes its Erlang VM.
cb_node_kill() {
  local pid
  for pid in $(ip netns pids "$(cb_node_ns "$1")"); do kill -KILL "$pid" 2>/dev/null; done
}
cb_node_signal() { # N SIGNAL
  local pid
  for pid in $(ip netns pids "$(cb_node_ns "$1")"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = beam.smp ] && kill "-$2" "$pid"
  done
  return 0
}

# Waits until node N listens on the MQTT port. N TIMEOUT
cb_wait_listening() {
  local deadline=$((SECONDS + $2))
  until ip netns exec "$(cb_node_ns "$1")" ss -Hltn "( sport = :$CB_PORT )" | grep -q .; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    [ -n "$(cb_node_rss "$1" | grep -v '^0$')" ] || [ $((deadline - SECONDS)) -gt $(($2 - 5)) ] ||
      return 1  # no Erlang VM left after 5 s: it gave up
    sleep 0.5
  done
}

# ---- ejabberd ---------------------------------------------------------------------------

ej_config() { # DIR ADDRESS
  cat >"$1/ejabberd.yml" <<EOF
hosts: ["$CB_NAME"]
loglevel: info
log_rotate_count: 0
certfiles: ["$1/server-bundle.pem"]
c2s_cafile: "$1/ca.pem"
acme:
  auto: false
listen:
  - port: $CB_PORT
    ip: "$2"
    module: mod_mqtt
    backlog: 1024
    tls: true
    tls_verify: true
acl:
  console:
    user: "bench-console"
access_rules:
  console:
    allow: console
modules:
  mod_mqtt:
    access_subscribe:
      "orlimo/quorvin/%u/#": all
      "orlimo/quorvin/+/#": console
    access_publish:
      "orlimo/quorvin/%u/#": all
      "orlimo/quorvin/+/#": console
EOF
  printf '{lookup,["file","native"]}.\n{host,{127,0,0,1}, ["localhost"]}.\n' >"$1/inetrc"
  chown ejabberd:ejabberd "$1/ejabberd.yml" "$1/inetrc"
}

ej_start() { # N
  local n=$1 dir=$CB_WORK/ej$1 address
  address=$(cb_node_addr "$n")
  cb_as_node "$n" ejabberd "$dir" ERL_LIBS="$EJ_EBIN_LIBS" \
    EJABBERD_CONFIG_PATH="$dir/ejabberd.yml" EJABBERD_LOG_PATH="$dir/log/ejabberd.log" \
    ERL_CRASH_DUMP="$dir/log/crash.dump" ERL_INETRC="$dir/inetrc" \
    erl -name "ejabberd@$address" -noinput +K true +P 250000 \
    -kernel inet_dist_use_interface "{${address//./,}}" \
    -mnesia dir "\"$dir/data\"" -s ejabberd \
    >"$dir/log/stdout" 2>&1 </dev/null &
}

# Evaluates an Erlang expression on node N from a hidden node beside it; prints the result.
ej_rpc() { # N EXPRESSION
  local n=$1 address
  address=$(cb_node_addr "$n")
  cb_as_node "$n" ejabberd "$CB_WORK/ej$n" timeout 60 erl -name "ctl$RANDOM@$address" -hidden \
    -noinput -kernel inet_dist_use_interface "{${address//./,}}" -eval "
      R = rpc:call('ejabberd@$address', erlang, apply, [fun() -> $2 end, []], 50000),
      io:format(\"~p~n\", [R]), halt()."
}

ej_cluster_up() {
  local n dir
  for n in 1 2 3; do
    dir=$(cb_node_dir ej "$n" ejabberd)
    ej_config "$dir" "$(cb_node_addr "$n")"
    ej_start "$n"
  done
  for n in 1 2 3; do
    cb_wait_listening "$n" 60 || { say "ejabberd node $n did not start"; tail -n 20 "$CB_WORK/ej$n/log/ejabberd.log" >&2; return 1; }
  done
  for n in 2 3; do
    ej_rpc "$n" "ejabberd_admin:join_cluster(<<\"ejabberd@$(cb_node_addr 1)\">>)" >&2
    cb_wait_listening "$n" 60 || return 1
  done
  local members
  members=$(ej_rpc 1 "length(ejabberd_cluster:get_nodes())")
  say "ejabberd cluster: $members nodes"
  [ "$members" = 3 ]
}

ej_restart() { ej_start "$1"; cb_wait_listening "$1" 60; }

# ---- RabbitMQ ---------------------------------------------------------------------------

rb_env() { # N: the environment for the node's scripts
  local dir=$CB_WORK/rb$1
  echo RABBITMQ_NODENAME="rabbit@$(cb_node_addr "$1")" RABBITMQ_USE_LONGNAME=true \
    RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf" RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins" RABBITMQ_MNESIA_BASE="$dir/data" \
    RABBITMQ_LOG_BASE="$dir/log" RABBITMQ_PID_FILE="$dir/rabbit.pid" \
    RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
}

rb_config() { # DIR
  cat >"$1/rabbitmq.conf" <<EOF
listeners.tcp = none
loopback_users = none
log.file.level = info
cluster_partition_handling = pause_minority
mqtt.listeners.tcp = none
mqtt.listeners.ssl.default = $CB_PORT
mqtt.allow_anonymous = false
mqtt.ssl_cert_login = true
ssl_cert_login_from = common_name
mqtt.durable_queue_type = quorum
mqtt.vhost = /
ssl_options.cacertfile = $1/ca.pem
ssl_options.certfile = $1/server.pem
ssl_options.keyfile = $1/server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = true
EOF
  : >"$1/rabbitmq-env.conf"
  echo '[].' >"$1/advanced.config"
  echo '[rabbitmq_mqtt].' >"$1/enabled_plugins"
  chown rabbitmq:rabbitmq "$1"/rabbitmq.conf "$1"/rabbitmq-env.conf "$1"/advanced.config \
    "$1"/enabled_plugins
}

rb_start() { # N
  local dir=$CB_WORK/rb$1
  # shellcheck disable=SC2046  # rb_env's words are one assignment each
  cb_as_node "$1" rabbitmq "$dir" $(rb_env "$1") /usr/lib/rabbitmq/bin/rabbitmq-server \
    >"$dir/log/stdout" 2>&1 </dev/null &
}

rb_ctl() { # N ARG...
  local n=$1
  shift
  # shellcheck disable=SC2046
  cb_as_node "$n" rabbitmq "$CB_WORK/rb$n" $(rb_env "$n") timeout 90 \
    /usr/lib/rabbitmq/bin/rabbitmqctl --longnames -n "rabbit@$(cb_node_addr "$n")" "$@"
}

# Waits until node N has started (its name is registered only a while after the VM starts).
rb_await() { # N
  local deadline=$((SECONDS + 90))
  until rb_ctl "$1" -q await_startup --timeout 60 >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 1
  done
}

rb_cluster_up() {
  local n dir
  for n in 1 2 3; do
    dir=$(cb_node_dir rb "$n" rabbitmq)
    rb_config "$dir"
    rb_start "$n"
  done
  for n in 1 2 3; do
    rb_await "$n" || { say "RabbitMQ node $n did not start"; tail -n 20 "$CB_WORK/rb$n/log/stdout" >&2; return 1; }
  done
  for n in 2 3; do
    rb_ctl "$n" -q stop_app >&2
    rb_ctl "$n" -q join_cluster "rabbit@$(cb_node_addr 1)" >&2
    rb_ctl "$n" -q start_app >&2
  done
  for n in 1 2 3; do cb_wait_listening "$n" 60 || return 1; done
  rb_ctl 1 -q add_user bench-console "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >&2
  rb_ctl 1 -q set_permissions -p / bench-console '.*' '.*' '.*' >&2
  local members
  members=$(rb_ctl 1 -q cluster_status --formatter json | jq '.running_nodes | length')
  say "RabbitMQ cluster: $members nodes running"
  [ "$members" = 3 ]
}

# A device's user and permissions: its own subscription queues, amq.topic, and topics below
# its own prefix (routing keys use "." where MQTT topics use "/").
rb_add_device() { # ID
  local id=$1 q
  q="^(amq\\.topic|mqtt-subscription-$id.*)\$"
  rb_ctl 1 -q add_user "$id" "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >/dev/null 2>&1 || return 0
  rb_ctl 1 -q set_permissions -p / "$id" "^mqtt-subscription-$id.*" "$q" "$q" >/dev/null
  rb_ctl 1 -q set_topic_permissions -p / "$id" amq.topic "^orlimo[./]quorvin[./]${id}[./]" \
    "^orlimo[./]quorvin[./]${id}[./]" >/dev/null
}

rb_restart() { rb_start "$1"; rb_await "$1" && cb_wait_listening "$1" 60; }
