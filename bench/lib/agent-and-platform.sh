# shellcheck shell=bash
# The agent and the development platform of the build tree $build, and the testbed helpers
# that run them in namespaces of their own (sourced; needs $root and $build).
PY=/usr/bin/python3  # Debian's, which has paho-mqtt and psutil
QV_ROOT=$root
QV_QUORVIN=$build/src/quorvin
QV_DEVPLATFORM=$build/platform/orlimo-devplatform
export DEVPLATFORM_BIN=$QV_DEVPLATFORM
for program in "$QV_QUORVIN" "$QV_DEVPLATFORM"; do
  [ -x "$program" ] || { echo "no $program: build quorvin and orlimo-devplatform" >&2; exit 1; }
done
# shellcheck source=../../scripts/lib/testbed.sh
. "$root/scripts/lib/testbed.sh"
