#!/usr/bin/env bash
# The Windows installer under Wine against the development platform, with Wine and the platform
# in a network namespace of their own (as in tests/e2e/wine.sh, whose set-up this repeats):
# a silent install with a wrong key fails with a non-zero status; a silent install with the
# settings as options installs quorvin.exe under Program Files, enrols, registers and starts the
# service and writes the Add/Remove Programs entry without the key; the silent uninstall stops
# and deletes the service and removes the files but keeps the data folder; a silent reinstall
# without options keeps the stored enrolment; the uninstall with /PURGE also removes the data.
# Upgrades never leave the machine without its agent: one that enrols again and fails (the
# platform unreachable, or the key rotated away) exits with 1, says why in setup.log and leaves
# the old enrolment and the service running (also one whose /PROXY_URL= leads nowhere, which
# names the proxy in setup.log without its password); one with the platform's new key enrols again and
# registers the service anew; one without options over a self-updated agent puts the build's
# quorvin.exe in place and restarts the existing service without enrolling. The uninstall
# removes the install folder even with the files the agent's updates leave beside quorvin.exe.
# An image builder's /RESET_IDENTITY stops the service, removes the identity, keeps the
# settings and leaves the service registered and stopped.
#
# usage: tests/e2e/wine-installer.sh SETUP_EXE FAKE_PING_EXE WINE_SC_EXE DEVPLATFORM WINE64
# Exit status 0 passed, 1 failed, 77 skipped (not root, no namespaces).
set -uo pipefail

[ $# -eq 5 ] || { sed -n '10p' "$0" >&2; exit 2; }
SETUP=$(realpath "$1")
# shellcheck disable=SC2034  # the sandbox needs the name; its Linux-only helpers go unused
QV_QUORVIN=$SETUP
FAKE_PING=$(realpath "$2")
WINE_SC=$(realpath "$3")
QV_DEVPLATFORM=$(realpath "$4")
WINE=$5
WINESERVER=$(dirname "$WINE")/wineserver
QV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/testbed.sh
. "$QV_ROOT/scripts/lib/testbed.sh"
# shellcheck source=wine-lib.sh
. "$QV_ROOT/tests/e2e/wine-lib.sh"

qv_require_namespaces

KEY=wine-setup-key-$RANDOM$RANDOM

cleanup() {
  wine_stop
  qv_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
qv_init

PREFIX=$QV_WORK/wine
QV_DATA=$PREFIX/drive_c/ProgramData/Orlimo/Quorvin
INSTDIR=$PREFIX/drive_c/Program\ Files/Orlimo/Quorvin
DEPLOY=$PREFIX/drive_c/deploy
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\orlimo-quorvin'
SERVICE_LOG=$QV_DATA/logs/quorvin.log

step() { echo "--- $*"; }
fail() {
  echo "FAIL: $*"
  for log in "$INSTDIR/setup.log" "$SERVICE_LOG"; do
    [ -f "$log" ] || continue
    echo "=== ${log##*/} (last 30 lines)"
    tail -n 30 "$log" | tr -d '\r'
  done
  echo "=== platform.log (last 15 lines)"
  tail -n 15 "$QV_STATE/platform.log" 2>/dev/null
  exit 1
}

# The stand-in sc (tests/windows/wine_sc.cpp) comes first on the search path.
WINE_EXTRA_SETTINGS=(WINEPATH='C:\qvtools')
# A Windows program in the namespace; its output in $QV_WORK/out, its exit status returned.
win() {
  wine_env "$WINE" "$@" >"$QV_WORK/out" 2>&1 </dev/null
}
# Runs a command line as an administrator's deployment script would, in C:\deploy: the installer
# gets the line as written (Wine would quote arguments given to it from here on its own way).
deploy() { # NAME LINE
  printf '@echo off\r\ncd /d C:\\deploy\r\n%s\r\nexit /b %%ERRORLEVEL%%\r\n' "$2" >"$DEPLOY/$1"
  win cmd /c "C:\\deploy\\$1"
}
# The uninstaller copies itself to a temporary folder and returns at once: its work is done
# when it has deleted its own file.
uninstall() { # ARGUMENTS...
  win 'C:\Program Files\Orlimo\Quorvin\uninstall.exe' "$@" || fail "uninstall.exe $*: $(cat "$QV_WORK/out")"
  local deadline=$((SECONDS + 60))
  while [ -e "$INSTDIR/uninstall.exe" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "uninstall.exe $* did not finish"
    sleep 0.5
  done
  sleep 1
}
# The service's first sweep is over: a STOP now is quick (a stop during the sweep waits for it).
wait_service_sweep() {
  qv_wait_log "$SERVICE_LOG" "\[quorvin\.discovery\] INFO: Found [0-9]+ alive hosts on " 150 ||
    fail "the service never finished its sweep"
}

export DEVPLATFORM_BIN=$QV_DEVPLATFORM
qv_netns_create lan
qv_platform_start --install-key "$KEY" || fail "the platform did not start"

step "Wine in the namespace, trusting the platform's CA"
wine_start "$FAKE_PING"
# The sc that takes the recovery actions Wine's own cannot store.
TOOLS=$PREFIX/drive_c/qvtools
mkdir -p "$TOOLS"
cp "$WINE_SC" "$TOOLS/sc.exe"

# What a deployment tool ships: the installer and the key file beside it.
mkdir -p "$DEPLOY"
cp "$SETUP" "$DEPLOY/setup.exe"
printf '%s\r\n' "wrong-$KEY" >"$DEPLOY/wrong.key"
printf '%s\r\n' "$KEY" >"$DEPLOY/install.key"
API="https://localhost:$QV_API_PORT"

step "a wrong key: the silent install fails and enrols nothing"
status=0
deploy wrong.cmd "setup.exe /S /API_URL=$API /INSTALL_KEY_FILE=wrong.key" || status=$?
[ "$status" != 0 ] || fail "the install with a wrong key exited with 0"
[ ! -e "$QV_DATA/config.json" ] || fail "a refused enrolment left config.json"
wine_sc query orlimo-quorvin && fail "a service after a refused enrolment: $sc_out"
reason=$(tr -d '\r' <"$INSTDIR/setup.log" | grep "^Registration failed (HTTP 403)") ||
  fail "no refused registration in setup.log"
echo "    exit status $status: $reason"

step "silent install with the settings as options"
deploy install.cmd "setup.exe /S /API_URL=$API /INSTALL_KEY_FILE=install.key \
/COMPANY_NAME=\"Example Widgets Ltd\" /CONTACT_NAME=\"Dana O'Example\" \
/CONTACT_EMAIL=it@example.test" || fail "setup.exe exited with $?: $(cat "$QV_WORK/out")"
for file in quorvin.exe uninstall.exe; do
  [ -f "$INSTDIR/$file" ] || fail "$file not under Program Files\\Orlimo\\Quorvin"
done
cmp -s "$INSTDIR/quorvin.exe" "$(dirname "$SETUP")/src/quorvin.exe" ||
  fail "the installed quorvin.exe is not the build's"
jq -e --arg api "$API" '.api_url == $api and .company_name == "Example Widgets Ltd" and
  .contact_name == "Dana O'"'"'Example" and .contact_email == "it@example.test"' \
  "$QV_DATA/config.json" >/dev/null || fail "config.json: $(cat "$QV_DATA/config.json")"
qv_device_id 5 >/dev/null || fail "no device id"
for pem in client.crt client.key ca.pem; do
  [ -s "$QV_DATA/mqtt/$pem" ] || fail "mqtt/$pem not written"
done
wine_wait_service_state RUNNING 30 || fail "the service is not RUNNING: $sc_out"
# Wine's sc has no "qc": the image path from the service's registry key.
win reg query 'HKLM\System\CurrentControlSet\Services\orlimo-quorvin' /v ImagePath
grep -qF '"C:\Program Files\Orlimo\Quorvin\quorvin.exe" run' "$QV_WORK/out" ||
  fail "the service does not start the installed file: $(cat "$QV_WORK/out")"
qv_wait_log "$SERVICE_LOG" "\[quorvin\.mqtt\] INFO: Connected to MQTT broker" 60 ||
  fail "the service never connected"
calls=$(tr -d '\r' <"$TOOLS/sc-calls.txt")
grep -qx 'failure orlimo-quorvin reset= 86400 actions= restart/5000/restart/5000/restart/30000' \
  <<<"$calls" && grep -qx 'failureflag orlimo-quorvin 1' <<<"$calls" ||
  fail "no recovery actions: $calls"
echo "    enrolled as $QV_DEVICE, the service RUNNING with recovery actions, connected"
win reg query "$UNINSTALL_KEY" || fail "no Add/Remove Programs entry"
grep -q "DisplayVersion.*[0-9]" "$QV_WORK/out" || fail "no DisplayVersion: $(cat "$QV_WORK/out")"
grep -q 'QuietUninstallString.*uninstall.exe.* /S' "$QV_WORK/out" || fail "no QuietUninstallString"
win reg export 'HKLM\Software' 'C:\deploy\software.reg' /y || fail "reg export failed"
iconv -f UTF-16 -t UTF-8 "$DEPLOY/software.reg" >"$QV_WORK/software.reg" || fail "no registry export"
grep -q 'orlimo-quorvin' "$QV_WORK/software.reg" || fail "the registry export misses the entry"
grep -q "$KEY" "$QV_WORK/software.reg" && fail "the install key is in the registry"
grep -q "$KEY" "$INSTDIR/setup.log" && fail "the install key is in setup.log"

# The enrolment's state: what an upgrade that fails must leave as it was.
enrolment() {
  jq -c '{api_url, install_key, company_name, mqtt_endpoint}' "$QV_DATA/config.json"
  tr -d '\n' <"$QV_DATA/device_id"
  sha256sum "$QV_DATA/mqtt/client.crt" "$QV_DATA/mqtt/client.key" | cut -d' ' -f1
}
creates() { grep -c '^create orlimo-quorvin' "$TOOLS/sc-calls.txt"; }
CONNECTED='\[quorvin\.mqtt\] INFO: Connected to MQTT broker'
connections() { grep -cE "$CONNECTED" "$SERVICE_LOG"; }
# The service runs again and connects once more than the COUNT connections before.
wait_reconnected() { # COUNT WHAT
  wine_wait_service_state RUNNING 60 || fail "$2: the service is not RUNNING: $sc_out"
  qv_wait_log "$SERVICE_LOG" "$CONNECTED" 90 $(($1 + 1)) || fail "$2: the service did not connect again"
}
no_leftovers() { # WHAT
  [ ! -e "$INSTDIR/quorvin.exe.old" ] && [ ! -e "$INSTDIR/quorvin.exe.new" ] ||
    fail "$1: the upgrade left $(ls "$INSTDIR")"
}

step "upgrades that fail to enrol again keep the old enrolment and the service running"
NEW_KEY=wine-rotated-key-$RANDOM$RANDOM
printf '%s\r\n' "$NEW_KEY" >"$DEPLOY/new.key"
# A loopback port where nothing listens: the platform is unreachable there.
CLOSED_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '%s\n' "$NEW_KEY" >"$QV_STATE/install_key" # the platform rotates its key
# /PROXY_URL= reaches the setup step: enrolment goes to the proxy, here a closed port.
PROXY_PASSWORD=wine-proxy-pw-$RANDOM$RANDOM
# NAME|installer options|what setup.log must say
while IFS='|' read -r name options reason; do
  wait_service_sweep
  before=$(enrolment) created=$(creates) connected=$(connections)
  status=0
  deploy "$name.cmd" "setup.exe /S $options" || status=$?
  [ "$status" = 1 ] || fail "$name: the upgrade exited with $status, not 1"
  log=$(tr -d '\r' <"$INSTDIR/setup.log")
  grep -qE "$reason" <<<"$log" || fail "$name: setup.log does not say why: $log"
  grep -q "previous enrolment is kept" <<<"$log" || fail "$name: setup.log: $log"
  grep -qF "$NEW_KEY" <<<"$log" && fail "$name: the install key is in setup.log"
  grep -qF "$PROXY_PASSWORD" <<<"$log" && fail "$name: the proxy's password is in setup.log"
  [ "$(enrolment)" = "$before" ] || fail "$name: the enrolment changed: $(enrolment)"
  [ "$(creates)" = "$created" ] || fail "$name: the service was registered anew"
  no_leftovers "$name"
  wait_reconnected "$connected" "$name"
  echo "    $name: exit status 1, \"$(grep -m1 -E "$reason" <<<"$log")\", the service connected again"
done <<CASES
unreachable|/API_URL=https://localhost:$CLOSED_PORT /INSTALL_KEY_FILE=new.key|Registration failed: .*(onnect|refused)
rotated|/INSTALL_KEY_FILE=install.key|Registration failed \(HTTP 403\)
proxy|/PROXY_URL=http://agent:$PROXY_PASSWORD@127.0.0.1:$CLOSED_PORT /INSTALL_KEY_FILE=new.key|Registration failed: .*127\.0\.0\.1 port $CLOSED_PORT
CASES
jq -e '.proxy_url == ""' "$QV_DATA/config.json" >/dev/null ||
  fail "a proxy_url of a failed enrolment was stored: $(cat "$QV_DATA/config.json")"

step "an upgrade with the new key enrols again and replaces the service"
wait_service_sweep
before=$(enrolment) created=$(creates) connected=$(connections)
deploy newkey.cmd "setup.exe /S /INSTALL_KEY_FILE=new.key /COMPANY_NAME=\"Example Widgets 2\"" ||
  fail "the upgrade with the new key exited with $?: $(tr -d '\r' <"$INSTDIR/setup.log")"
jq -e '.company_name == "Example Widgets 2"' "$QV_DATA/config.json" >/dev/null ||
  fail "the new settings were not stored: $(cat "$QV_DATA/config.json")"
[ "$(tr -d '\n' <"$QV_DATA/device_id")" = "$QV_DEVICE" ] || fail "the device id changed"
[ "$(enrolment)" != "$before" ] || fail "the enrolment is unchanged"
[ "$(creates)" = $((created + 1)) ] || fail "the service was not registered anew"
grep -qF "$NEW_KEY" "$INSTDIR/setup.log" && fail "the install key is in setup.log"
no_leftovers "new key"
wait_reconnected "$connected" "after the new enrolment"
echo "    enrolled again, the service registered anew and connected"

step "an upgrade without options over a self-updated agent restarts the service, no enrolment"
# What a self-update leaves: another build running as quorvin.exe, the previous one as .bak.
wait_service_sweep
wine_sc stop orlimo-quorvin
wine_wait_service_state STOPPED 60 || fail "the service did not stop: $sc_out"
mv "$INSTDIR/quorvin.exe" "$INSTDIR/quorvin.exe.bak"
cp "$(dirname "$SETUP")/src/quorvin_next.exe" "$INSTDIR/quorvin.exe"
wine_sc start orlimo-quorvin || fail "the service did not start: $sc_out"
wine_wait_service_state RUNNING 60 || fail "the self-updated service is not RUNNING: $sc_out"
wait_service_sweep
before=$(enrolment) created=$(creates) connected=$(connections)
deploy upgrade.cmd "setup.exe /S" ||
  fail "the upgrade exited with $?: $(tr -d '\r' <"$INSTDIR/setup.log")"
cmp -s "$INSTDIR/quorvin.exe" "$(dirname "$SETUP")/src/quorvin.exe" ||
  fail "the upgrade did not put the build's quorvin.exe in place"
[ "$(enrolment)" = "$before" ] || fail "the enrolment changed: $(enrolment)"
[ "$(creates)" = "$created" ] || fail "the upgrade without options registered the service anew"
grep -q "started again with the stored enrolment" "$INSTDIR/setup.log" ||
  fail "setup.log: $(tr -d '\r' <"$INSTDIR/setup.log")"
no_leftovers "without options"
wait_reconnected "$connected" "after the upgrade"
echo "    the build's quorvin.exe in place, the same enrolment, the service connected again"

step "silent uninstall: service and files gone (the updates' leftovers too), the data folder kept"
# A rolled-back version set aside beside the .bak the self-update left.
printf 'rejected' >"$INSTDIR/quorvin.exe.rejected"
wait_service_sweep
uninstall /S
wine_sc query orlimo-quorvin && fail "the service is still there: $sc_out"
[ ! -e "$INSTDIR" ] || fail "files left: $(ls "$INSTDIR")"
win reg query "$UNINSTALL_KEY" && fail "the Add/Remove Programs entry is still there"
[ -f "$QV_DATA/config.json" ] && [ -s "$QV_DATA/mqtt/client.key" ] || fail "the data folder was not kept"

step "silent reinstall without options keeps the enrolment; uninstall /PURGE deletes the data"
rm -rf "$QV_DATA/logs"
deploy reinstall.cmd "setup.exe /S" || fail "the reinstall exited with $?: $(cat "$QV_WORK/out")"
[ "$(tr -d '\n' <"$QV_DATA/device_id")" = "$QV_DEVICE" ] || fail "the device id changed"
jq -e '.company_name == "Example Widgets 2"' "$QV_DATA/config.json" >/dev/null ||
  fail "the settings were not kept"
wine_wait_service_state RUNNING 30 || fail "the service is not RUNNING after the reinstall: $sc_out"
wait_service_sweep

step "/RESET_IDENTITY: the identity removed, the settings kept, the service registered, stopped"
created=$(creates)
deploy reset.cmd "setup.exe /S /RESET_IDENTITY" ||
  fail "setup.exe /S /RESET_IDENTITY exited with $?: $(tr -d '\r' <"$INSTDIR/setup.log")"
for gone in device_id mqtt/client.crt mqtt/client.key machine_fingerprint.json; do
  [ ! -e "$QV_DATA/$gone" ] || fail "/RESET_IDENTITY left $gone"
done
jq -e '.device_id == "" and .install_key != "" and .company_name == "Example Widgets 2"' \
  "$QV_DATA/config.json" >/dev/null || fail "the settings were not kept as they were"
[ -s "$QV_DATA/mqtt/ca.pem" ] || fail "/RESET_IDENTITY removed the CA"
[ "$(creates)" = $((created + 1)) ] || fail "the service was not registered for the next boot"
wine_wait_service_state STOPPED 30 || fail "the service runs after /RESET_IDENTITY: $sc_out"
grep -q "starts at the next boot" "$INSTDIR/setup.log" ||
  fail "setup.log: $(tr -d '\r' <"$INSTDIR/setup.log")"
echo "    the identity removed, the settings kept, the service registered and stopped"
uninstall /S /PURGE
wine_sc query orlimo-quorvin && fail "the service is still there: $sc_out"
[ ! -e "$INSTDIR" ] || fail "files left: $(ls "$INSTDIR")"
[ ! -e "$QV_DATA" ] || fail "the data folder is still there after /PURGE"
echo "PASS"
