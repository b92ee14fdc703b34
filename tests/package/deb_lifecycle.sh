#!/usr/bin/env bash
# The Debian package's life cycle, with dpkg run in a private mount namespace whose /etc, /usr,
# /var and /opt are overlays (tests/scripts/mount-sandbox): nothing reaches the real system. systemd
# is a stand-in systemctl that records its arguments, on a sandbox booted "with systemd".
#
#   install      files and unit in place, the agent's copy made, no service before enrolment
#   self-update  a swapped-in newer copy: `dpkg --verify` quiet, reinstalling the older package
#                keeps it
#   upgrade      a newer package replaces an older copy and restarts the enrolled service
#   remove       service stopped and disabled, data folder and copy kept
#   purge        data folder, copy, unit and settings gone
#   pre-releases an rc package over a self-updated release keeps the release; a release package
#                over a self-updated rc replaces it (dpkg orders X~rc.N below X, as the agent)
#   enrolment    /etc/default/quorvin: refused unless mode 0600; with it postinst runs the
#                unattended install against the development platform (in a network namespace)
#
# usage: deb_lifecycle.sh BUILD_DIR QUORVIN QUORVIN_NEXT QUORVIN_RC DEVPLATFORM
# QUORVIN_RC is a build reporting the next version's first release candidate.
# Exit status 0 passed, 1 failed, 77 skipped (not root, no namespaces, no dpkg-deb).
# QV_NO_LINTIAN=1 leaves out the lintian check (while working on the scripts); QV_KEEP_WORK=1
# keeps the work folder.
set -uo pipefail

[ $# -eq 5 ] || { sed -n '17,18p' "$0" >&2; exit 2; }
BUILD=$(realpath "$1")
QV_QUORVIN=$(realpath "$2")
QV_QUORVIN_NEXT=$(realpath "$3")
QV_QUORVIN_RC=$(realpath "$4")
QV_DEVPLATFORM=$(realpath "$5")
export DEVPLATFORM_BIN=$QV_DEVPLATFORM
QV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/testbed.sh
. "$QV_ROOT/scripts/lib/testbed.sh"

qv_require_namespaces
command -v dpkg-deb >/dev/null || { echo "SKIP: no dpkg-deb"; exit 77; }

trap qv_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
qv_init

VERSION=$("$QV_QUORVIN" --version | awk '{ print $3 }')
NEXT_VERSION=$("$QV_QUORVIN_NEXT" --version | awk '{ print $3 }')
RC_VERSION=$("$QV_QUORVIN_RC" --version | awk '{ print $3 }')
COPY=/opt/orlimo/quorvin/bin/quorvin
UNIT=orlimo-quorvin.service
KEY=deb-install-key-$RANDOM$RANDOM

step() { echo "--- $* (${SECONDS}s)"; }
fail() {
  echo "FAIL: $*"
  for out in "$QV_WORK"/dpkg-*.out; do
    [ -f "$out" ] || continue
    echo "=== ${out##*/} (last 20 lines)"
    tail -n 20 "$out"
  done
  exit 1
}
# dpkg --verify in the sandbox BOX, or the one given.
verify_quiet() {
  local report
  report=$(in_box "${1:-$BOX}" dpkg --verify quorvin 2>&1) || fail "dpkg --verify: $report"
  [ -z "$report" ] || fail "dpkg --verify reports: $report"
}

# The packages: this build, checked with lintian, and the next version's build.
step "packages"
"$QV_ROOT/scripts/package-deb" "$BUILD" --executable "$QV_QUORVIN" --output "$QV_WORK/debs" \
  ${QV_NO_LINTIAN:+--no-lintian} >"$QV_WORK/package.out" 2>&1 || { cat "$QV_WORK/package.out"; fail "packaging (or lintian)"; }
"$QV_ROOT/scripts/package-deb" "$BUILD" --executable "$QV_QUORVIN_NEXT" --output "$QV_WORK/debs" \
  --no-lintian >>"$QV_WORK/package.out" 2>&1 || { cat "$QV_WORK/package.out"; fail "packaging"; }
"$QV_ROOT/scripts/package-deb" "$BUILD" --executable "$QV_QUORVIN_RC" --output "$QV_WORK/debs" \
  --no-lintian >>"$QV_WORK/package.out" 2>&1 || { cat "$QV_WORK/package.out"; fail "packaging"; }
ARCH=$(dpkg --print-architecture)
# The packages carry the versions in dpkg's order (a pre-release's "-" becomes "~").
eval "$(sed -n '/^deb_version() {$/,/^}$/p' "$QV_ROOT/packaging/deb/postinst")"
DEB=$QV_WORK/debs/quorvin_$(deb_version "$VERSION")_${ARCH}.deb
DEB_NEXT=$QV_WORK/debs/quorvin_$(deb_version "$NEXT_VERSION")_${ARCH}.deb
qv_check [ -f "$DEB" ] -- "no $DEB"
qv_check [ -f "$DEB_NEXT" ] -- "no $DEB_NEXT"
DEB_RC=$QV_WORK/debs/quorvin_$(deb_version "$RC_VERSION")_${ARCH}.deb
qv_check [ -f "$DEB_RC" ] -- "no $DEB_RC"

cat >"$QV_FAKEBIN/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$QV_WORK/systemctl.calls"
exit 0
EOF
chmod 0755 "$QV_FAKEBIN/systemctl"

# A command in the sandbox: a machine booted with systemd, the stand-ins first on PATH. The
# state folder is the first argument; the rest is the command. IN_NS, when set, is the network
# namespace to run it in.
IN_NS=""
in_box() {
  local state=$1 prefix=()
  shift
  [ -z "$IN_NS" ] || prefix=(ip netns exec "$IN_NS")
  "${prefix[@]}" "$QV_SANDBOX" --systemd --overlay /usr --overlay /var --overlay /opt "$state" -- \
    env PATH="$QV_FAKEBIN:/usr/sbin:/usr/bin:/sbin:/bin" DEBIAN_FRONTEND=noninteractive "$@"
}
# dpkg in the sandbox; its output in dpkg-N.out. STATE ARGS...
DPKG_RUN=0
dpkg_in() {
  local state=$1
  shift
  DPKG_RUN=$((DPKG_RUN + 1))
  : >"$QV_WORK/systemctl.calls"
  # No triggers: the manual page index is no business of this test.
  in_box "$state" dpkg --no-triggers "$@" >"$QV_WORK/dpkg-$DPKG_RUN.out" 2>&1
}
last_out() { cat "$QV_WORK/dpkg-$DPKG_RUN.out"; }
calls() { cat "$QV_WORK/systemctl.calls"; }

BOX=$QV_WORK/box
ETC=$BOX/upper
COPY_FILE=$BOX/overlays/opt/upper${COPY#/opt}
PACKAGED=$BOX/overlays/usr/upper/lib/quorvin/quorvin

step "install: files, unit, the agent's copy; not enrolled, so no service yet"
dpkg_in "$BOX" -i "$DEB" || fail "dpkg -i $DEB"
qv_check in_box "$BOX" test -x /usr/lib/quorvin/quorvin -- "no packaged executable"
qv_check cmp -s "$COPY_FILE" "$PACKAGED" -- "the agent's copy is not the packaged executable"
[ "$(in_box "$BOX" quorvin --version)" = "Quorvin Agent $VERSION" ] ||
  fail "quorvin on PATH: $(in_box "$BOX" quorvin --version 2>&1)"
in_box "$BOX" cat /usr/lib/systemd/system/$UNIT >"$QV_WORK/packaged.unit" || fail "no unit"
qv_check grep -qx "ExecStart=\"$COPY\" run" "$QV_WORK/packaged.unit" -- "ExecStart is not the copy"
qv_check grep -qx "Restart=always" "$QV_WORK/packaged.unit" -- "the unit is not the shipped one"
qv_check grep -qx "daemon-reload" "$QV_WORK/systemctl.calls" -- "no daemon-reload: $(calls)"
! grep -qE "enable|start" "$QV_WORK/systemctl.calls" || fail "service started unenrolled: $(calls)"
qv_check grep -q "not enrolled yet" "$QV_WORK/dpkg-$DPKG_RUN.out" -- "no note: $(last_out)"
verify_quiet

step "self-update: the swapped-in newer copy stays when the older package is installed again"
# What the swap does: the old executable kept as .bak, the staged one renamed into place.
# COPY_FILE EXECUTABLE
self_update() {
  ln -f "$1" "$1.bak"
  cp "$2" "$1.staged"
  mv "$1.staged" "$1"
}
self_update "$COPY_FILE" "$QV_QUORVIN_NEXT"
verify_quiet
# An operator's config.json: the agent counts as set up, so the service gets enabled. ETC_DIR
set_up() {
  mkdir -p "$1/orlimo/quorvin"
  chmod 0700 "$1/orlimo" "$1/orlimo/quorvin"
  echo '{"api_url": "https://localhost:9"}' >"$1/orlimo/quorvin/config.json"
}
set_up "$ETC"
dpkg_in "$BOX" -i "$DEB" || fail "dpkg -i $DEB again"
qv_check cmp -s "$COPY_FILE" "$QV_QUORVIN_NEXT" -- "the self-updated copy was replaced"
qv_check cmp -s "$COPY_FILE.bak" "$PACKAGED" -- "the swap's backup was touched"
qv_check grep -q "keeping the agent's executable $NEXT_VERSION" "$QV_WORK/dpkg-$DPKG_RUN.out" -- \
  "no note of the kept copy: $(last_out)"
qv_check grep -qx "enable $UNIT" "$QV_WORK/systemctl.calls" -- "not enabled: $(calls)"
qv_check grep -qx "start $UNIT" "$QV_WORK/systemctl.calls" -- "not started: $(calls)"
verify_quiet

step "upgrade: a newer package replaces an older copy and restarts the service"
# The agent's rollback: the backup back in place.
mv "$COPY_FILE.bak" "$COPY_FILE"
qv_check cmp -s "$COPY_FILE" "$PACKAGED" -- "rollback"
dpkg_in "$BOX" -i "$DEB_NEXT" || fail "dpkg -i $DEB_NEXT"
qv_check cmp -s "$COPY_FILE" "$PACKAGED" -- "the copy was not upgraded"
[ "$(in_box "$BOX" quorvin --version)" = "Quorvin Agent $NEXT_VERSION" ] || fail "upgraded version"
qv_check grep -qx "restart $UNIT" "$QV_WORK/systemctl.calls" -- "not restarted: $(calls)"
# shellcheck disable=SC2016  # dpkg-query's own field syntax
[ "$(in_box "$BOX" dpkg-query -W -f='${Version}' quorvin)" = "$(deb_version "$NEXT_VERSION")" ] ||
  fail "installed version"
verify_quiet

step "remove: service stopped and disabled, data folder and copy kept"
dpkg_in "$BOX" -r quorvin || fail "dpkg -r"
qv_check grep -qx "disable --now $UNIT" "$QV_WORK/systemctl.calls" -- "not disabled: $(calls)"
qv_check in_box "$BOX" test ! -e /usr/lib/quorvin/quorvin -- "packaged executable left"
qv_check in_box "$BOX" test ! -e /usr/lib/systemd/system/$UNIT -- "packaged unit left"
qv_check [ -f "$ETC/orlimo/quorvin/config.json" ] -- "data folder removed"
qv_check [ -x "$COPY_FILE" ] -- "copy removed"

step "purge: data folder, copy, the unit quorvin install writes, and settings gone"
mkdir -p "$ETC/default" "$ETC/systemd/system"
printf 'QUORVIN_INSTALL_KEY=unused\n' >"$ETC/default/quorvin"
cp "$QV_WORK/packaged.unit" "$ETC/systemd/system/$UNIT"
dpkg_in "$BOX" -P quorvin || fail "dpkg -P"
for path in /etc/orlimo /opt/orlimo /etc/default/quorvin /etc/systemd/system/$UNIT; do
  qv_check in_box "$BOX" test ! -e "$path" -- "$path left after purge"
done
# Purging what is gone already is no error (the scripts are idempotent).
dpkg_in "$BOX" -P quorvin || fail "dpkg -P again"

# Each order in a sandbox of its own, set up, with this build's package installed first.
RC_BOX=$QV_WORK/box-rc
RC_COPY_FILE=$RC_BOX/overlays/opt/upper${COPY#/opt}
REV_BOX=$QV_WORK/box-release
REV_COPY_FILE=$REV_BOX/overlays/opt/upper${COPY#/opt}
for box in "$RC_BOX" "$REV_BOX"; do
  mkdir -p "$box/upper"
  set_up "$box/upper"
  dpkg_in "$box" -i "$DEB" || fail "dpkg -i $DEB in ${box##*/}"
done

step "pre-releases: the $RC_VERSION package over a self-updated $NEXT_VERSION keeps the release"
self_update "$RC_COPY_FILE" "$QV_QUORVIN_NEXT"
dpkg_in "$RC_BOX" -i "$DEB_RC" || fail "dpkg -i $DEB_RC"
qv_check cmp -s "$RC_COPY_FILE" "$QV_QUORVIN_NEXT" -- "the release candidate replaced the release"
qv_check grep -q "keeping the agent's executable $NEXT_VERSION (packaged: $RC_VERSION)" \
  "$QV_WORK/dpkg-$DPKG_RUN.out" -- "no note of the kept copy: $(last_out)"
qv_check grep -qx "start $UNIT" "$QV_WORK/systemctl.calls" -- "not started: $(calls)"
# shellcheck disable=SC2016  # dpkg-query's own field syntax
[ "$(in_box "$RC_BOX" dpkg-query -W -f='${Version}' quorvin)" = "$(deb_version "$RC_VERSION")" ] ||
  fail "installed version"
verify_quiet "$RC_BOX"

step "pre-releases: the $NEXT_VERSION package over a self-updated $RC_VERSION replaces it"
self_update "$REV_COPY_FILE" "$QV_QUORVIN_RC"
dpkg_in "$REV_BOX" -i "$DEB_NEXT" || fail "dpkg -i $DEB_NEXT"
[ "$(in_box "$REV_BOX" quorvin --version)" = "Quorvin Agent $NEXT_VERSION" ] ||
  fail "the release did not replace the release candidate: $(last_out)"
qv_check grep -q "agent executable $RC_VERSION -> $NEXT_VERSION" "$QV_WORK/dpkg-$DPKG_RUN.out" -- \
  "no note of the replaced copy: $(last_out)"
qv_check grep -qx "restart $UNIT" "$QV_WORK/systemctl.calls" -- "not restarted: $(calls)"
verify_quiet "$REV_BOX"

step "enrolment: settings readable by others are refused, and the key is never shown"
qv_netns_create
qv_platform_start --install-key "$KEY" || fail "the platform did not start"
ENROL=$QV_WORK/enrol
mkdir -p "$ENROL/upper/ssl/certs" "$ENROL/upper/default"
{
  if [ -f /etc/ssl/certs/ca-certificates.crt ]; then cat /etc/ssl/certs/ca-certificates.crt; fi
  cat "$QV_STATE/ca/ca.pem"
} >"$ENROL/upper/ssl/certs/ca-certificates.crt"
printf '127.0.0.1 localhost\n' >"$ENROL/upper/hosts"
cat >"$ENROL/upper/default/quorvin" <<EOF
QUORVIN_API_URL=https://localhost:$QV_API_PORT
QUORVIN_INSTALL_KEY=$KEY
QUORVIN_COMPANY_NAME="Example Widgets Ltd"
QUORVIN_CONTACT_NAME="Dana Example"
QUORVIN_CONTACT_EMAIL=it@example.test
EOF
chmod 0644 "$ENROL/upper/default/quorvin"
IN_NS=$QV_NS
dpkg_in "$ENROL" -i "$DEB" && fail "installed with a world-readable key file"
qv_check grep -q "must belong to root with mode 0600" "$QV_WORK/dpkg-$DPKG_RUN.out" -- "$(last_out)"
qv_check [ ! -e "$ENROL/upper/orlimo/quorvin/config.json" ] -- "enrolled with a refused file"

step "enrolment: with mode 0600 postinst enrols and installs the service"
chmod 0600 "$ENROL/upper/default/quorvin"
dpkg_in "$ENROL" --configure quorvin || fail "dpkg --configure with settings"
qv_check [ -s "$ENROL/upper/orlimo/quorvin/device_id" ] -- "no device id"
qv_check [ -f "$ENROL/upper/orlimo/quorvin/mqtt/client.key" ] -- "no client key"
qv_check jq -e '.company_name == "Example Widgets Ltd"' "$ENROL/upper/orlimo/quorvin/config.json" \
  -- "company name not saved"
# The unit `quorvin install` wrote is the packaged one.
qv_check cmp -s "$ENROL/upper/systemd/system/$UNIT" "$QV_WORK/packaged.unit" -- \
  "quorvin install wrote another unit"
qv_check grep -qxE "enable orlimo-quorvin(.service)?" "$QV_WORK/systemctl.calls" -- "not enabled: $(calls)"
qv_check grep -qxE "restart orlimo-quorvin(.service)?" "$QV_WORK/systemctl.calls" -- "not started: $(calls)"
for out in "$QV_WORK"/dpkg-*.out; do
  ! grep -qF "$KEY" "$out" || fail "the install key shown in ${out##*/}"
done

echo "PASS"
