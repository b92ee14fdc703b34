#!/usr/bin/env bash
# The Debian package's versions sort as the agent's: deb_version (packaging/deb/postinst, also
# used by scripts/package-deb) applied to a list in the agent's order gives a list dpkg orders
# the same way, every pair compared, and the agent's own form sorted by dpkg shows the fault the
# mapping exists for.
#
# usage: deb_versions.sh
# Exit status 0 passed, 1 failed, 77 skipped (no dpkg).
set -uo pipefail
command -v dpkg >/dev/null || { echo "SKIP: no dpkg"; exit 77; }
root=$(cd "$(dirname "$0")/../.." && pwd)
eval "$(sed -n '/^deb_version() {$/,/^}$/p' "$root/packaging/deb/postinst")"
command -v deb_version >/dev/null || { echo "FAIL: no deb_version in postinst"; exit 1; }

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Strictly ascending in the agent's order (canary < beta < rc < release; numbers as numbers).
ordered=(0.2.1 0.3.0-canary.1 0.3.0-canary.2 0.3.0-canary.10 0.3.0-beta.1 0.3.0-beta.12
  0.3.0-rc.1 0.3.0-rc.9 0.3.0-rc.10 0.3.0 0.3.1-canary.1 0.3.1-rc.1 0.3.1 0.10.0-beta.3
  0.10.0 1.0.0-canary.1 1.0.0)

for ((i = 0; i < ${#ordered[@]}; i++)); do
  a=$(deb_version "${ordered[i]}")
  dpkg --compare-versions "$a" eq "$a" || fail "$a is not equal to itself"
  # dpkg accepts it as a version without a revision, so "-" cannot split it.
  case "$a" in *-*) fail "${ordered[i]} -> $a still has a revision" ;; esac
  [ "$(deb_version "$a")" = "$a" ] || fail "mapping $a again changes it"
  for ((j = i + 1; j < ${#ordered[@]}; j++)); do
    b=$(deb_version "${ordered[j]}")
    dpkg --compare-versions "$a" lt "$b" || fail "${ordered[i]} ($a) does not sort below ${ordered[j]} ($b)"
  done
done

# The table of what the package is called.
while read -r agent deb; do
  [ "$(deb_version "$agent")" = "$deb" ] || fail "$agent -> $(deb_version "$agent"), not $deb"
done <<'TABLE'
0.3.0 0.3.0
0.3.0-rc.1 0.3.0~rc.1
0.3.0-beta.2 0.3.0~beta.2
0.3.0-canary.3 0.3.0~~canary.3
TABLE

# Without the mapping dpkg takes "-rc.1" for a revision above the release.
dpkg --compare-versions 0.3.0-rc.1 gt 0.3.0 || fail "dpkg no longer shows the fault"

[ "$failed" = 0 ] && echo "PASS"
exit "$failed"
