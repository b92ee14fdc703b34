# shellcheck shell=bash
# What the Windows end-to-end scripts share (tests/e2e/wine.sh, wine-installer.sh): a Wine
# prefix in the run's work folder, with Wine's server and processes in the run's network
# namespace and in a private mount namespace whose certificate bundle also holds the platform's
# CA (Wine reads that bundle into each process's ROOT store), the stand-in ping, and `sc` with
# its output at hand.
#
# Source it after scripts/lib/testbed.sh; set WINE, WINESERVER and PREFIX, and define `fail`.
# Call wine_start once the platform runs, and wine_stop from the EXIT trap before qv_cleanup.

WINE_HOLDER=""  # the process that holds the mount namespace
# Wine's settings for every process of the run; ping.exe is the stand-in (native). A script
# may add to WINE_EXTRA_SETTINGS before wine_start.
WINE_EXTRA_SETTINGS=()
WINE_SETTINGS=()

# Runs a command in Wine's namespaces with the run's prefix, under the holder's root (entering a
# mount namespace alone puts a command under that namespace's own root, which inside a chroot
# is not the holder's).
wine_env() { nsenter -t "$WINE_HOLDER" -n -m -r -- env "${WINE_SETTINGS[@]}" "$@"; }

# Sets up the namespaces and the prefix. FAKE_PING_EXE
wine_start() {
  WINE_SETTINGS=(WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEARCH=win64
    WINEDLLOVERRIDES="mscoree,mshtml=;ping.exe=n" "${WINE_EXTRA_SETTINGS[@]}")
  cat /etc/ssl/certs/ca-certificates.crt "$QV_STATE/ca/ca.pem" >"$QV_WORK/bundle.pem"
  # Names from a hosts file; DNS goes to loopback, where nothing answers, so the sweep's name
  # look-ups fail at once instead of waiting for the machine's resolver.
  local i
  {
    echo "127.0.0.1 localhost"
    for i in "${!QV_LAN_NEIGHBOURS[@]}"; do echo "${QV_LAN_NEIGHBOURS[$i]} ${QV_LAN_NAMES[$i]}"; done
  } >"$QV_WORK/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$QV_WORK/resolv.conf"
  ip netns exec "$QV_NS" unshare -m --propagation private sh -c \
    "mount --bind '$QV_WORK/bundle.pem' /etc/ssl/certs/ca-certificates.crt &&
     mount --bind '$QV_WORK/hosts' /etc/hosts && mount --bind '$QV_WORK/resolv.conf' /etc/resolv.conf &&
     exec sleep 100000" &
  WINE_HOLDER=$!
  local deadline=$((SECONDS + 10))
  # The same file, not the same path (the holder's mount namespace may show it under another).
  until [ "/proc/$WINE_HOLDER/exe" -ef "$(command -v sleep)" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the namespace holder did not start"
    sleep 0.1
  done
  mkdir -p "$PREFIX"
  wine_env "$WINESERVER" -p >"$QV_WORK/wineserver.out" 2>&1 </dev/null
  wine_env "$WINE" wineboot -i >"$QV_WORK/wineboot.out" 2>&1 </dev/null || fail "wineboot failed"
  # A new prefix can be left with two service managers, each with its own list of services (sc
  # create and sc start then reach different ones); a restarted server starts just one.
  wine_env "$WINESERVER" -k >/dev/null 2>&1 </dev/null
  wine_env "$WINESERVER" -w >/dev/null 2>&1 </dev/null
  wine_env "$WINESERVER" -p >>"$QV_WORK/wineserver.out" 2>&1 </dev/null
  # Wine's ping reports nearly every address as alive, takes most of a minute for a sweep, and
  # after such sweeps GetAdaptersAddresses was seen to hang in Wine's network driver: the fake
  # answers for the namespace's neighbours only, at once.
  local system32=$PREFIX/drive_c/windows/system32
  cp "$1" "$system32/ping.exe"
  printf '%s\r\n' "${QV_LAN_NEIGHBOURS[@]}" >"$system32/ping-alive.txt"
  # Wine's service manager may give services PROGRAMDATA=C:\users\Public (Windows gives them
  # C:\ProgramData): that folder leads to the same data here.
  mkdir -p "$PREFIX/drive_c/users/Public" "$PREFIX/drive_c/ProgramData/Orlimo"
  ln -sfn ../../ProgramData/Orlimo "$PREFIX/drive_c/users/Public/Orlimo"
}

# Stops Wine's server and the namespace holder, if started.
wine_stop() {
  [ -n "$WINE_HOLDER" ] || return 0
  wine_env "$WINESERVER" -k >/dev/null 2>&1
  kill -KILL "$WINE_HOLDER" 2>/dev/null
  wait "$WINE_HOLDER" 2>/dev/null
  WINE_HOLDER=""
}

# `sc` under Wine; its output in $sc_out (through a file: Wine's services keep what they
# inherit), its exit status returned.
wine_sc() {
  wine_env "$WINE" sc "$@" >"$QV_WORK/sc.out" 2>&1 </dev/null
  local status=$?
  sc_out=$(tr -d '\r' <"$QV_WORK/sc.out")
  return $status
}

# Waits until the service orlimo-quorvin reports STATE. STATE TIMEOUT
wine_wait_service_state() {
  local deadline=$((SECONDS + $2))
  until wine_sc query orlimo-quorvin && grep -qE "STATE +: +[0-9]+ +$1" <<<"$sc_out"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}
