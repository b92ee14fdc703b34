#!/usr/bin/env bash
# The Windows installer under Wine against the development platform, with Wine and the platform
# in a network namespace of their own (as in tests/e2e/wine.sh, whose set-up this repeats):
# a silent install with a wrong key fails with a non-zero status; a silent install with the
# settings as options installs quorvin.exe under Program Files, enrols, registers and starts the
# service and writes the Add/Remove Programs entry without the key; the silent uninstall stops
# and deletes the service and removes the files but keeps the data folder; a silent reinstall
# without options keeps the stored enrolment; the uninstall with /PURGE also removes the data.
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
# shellcheck source=../../scripts/lib/sandbox.sh
. "$QV_ROOT/scripts/lib/sandbox.sh"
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

step "silent uninstall: service and files gone, the data folder kept"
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
jq -e '.company_name == "Example Widgets Ltd"' "$QV_DATA/config.json" >/dev/null ||
  fail "the settings were not kept"
wine_wait_service_state RUNNING 30 || fail "the service is not RUNNING after the reinstall: $sc_out"
wait_service_sweep
uninstall /S /PURGE
wine_sc query orlimo-quorvin && fail "the service is still there: $sc_out"
[ ! -e "$INSTDIR" ] || fail "files left: $(ls "$INSTDIR")"
[ ! -e "$QV_DATA" ] || fail "the data folder is still there after /PURGE"
echo "PASS"
