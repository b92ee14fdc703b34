# Debian source packages through apt's ordinary client, for the scripts that build libraries
# from them (scripts/windows-deps, scripts/static-curl). Sourced, not run.
#
# The sources come from a private deb-src list derived from this machine's own apt sources, so
# the system's apt configuration is left as it is; apt checks each file's checksum against the
# signed index.

# fetch_debian_sources WORK_DIR PACKAGE=VERSION...
# Downloads and unpacks each source package into WORK_DIR/src/<package>-<upstream version>/;
# WORK_DIR/apt holds the private apt state. Logs on standard error; exits on failure.
fetch_debian_sources() {
  local work=$1
  shift
  local apt_dir=$work/apt
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/src"
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >"$apt_dir/parts/$(basename "$file")"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    sed 's/^Types:.*$/Types: deb-src/' "$file" >"$apt_dir/parts/$(basename "$file")"
  done
  local apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
    -o APT::Sandbox::User=root)
  echo "reading the source indexes" >&2
  # A source that offers no deb-src index only warns; the packages must still be found.
  apt-get "${apt_options[@]}" -qq update >&2 || echo "some source indexes could not be read" >&2
  (
    cd "$work/src"
    local package dsc
    for package in "$@"; do
      echo "fetching $package" >&2
      apt-get "${apt_options[@]}" -qq source --download-only "$package" >&2
    done
    for dsc in *.dsc; do
      dpkg-source -x "$dsc" >/dev/null 2>&1
    done
  )
}
