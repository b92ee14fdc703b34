# Debian source packages through apt's ordinary client, and the cached prefixes of libraries
# built from them, for scripts/windows-deps and scripts/static-curl. Sourced, not run.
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

# A prefix lives in ROOT/KEY, KEY a hash of what built it, and is reused while complete.
#
# begin_prefix ROOT KEY
# Prints ROOT/KEY and ends the script with status 0 when that prefix is complete. Otherwise waits
# for ROOT's lock (another run may be building the same prefix; held until the script ends) and
# sets `prefix` (ROOT/KEY), `work` (a build folder, removed when the script ends) and `staging`
# (work/prefix, where the build installs).
begin_prefix() {
  prefix=$1/$2
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
  fi
  mkdir -p "$1"
  exec 9>"$1/.lock"
  flock 9
  if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
  fi
  work=$(mktemp -d "$1/.build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  staging=$work/prefix
}

# finish_prefix: marks the staged prefix complete, puts it in place of any earlier one, logs
# through the script's `log` and prints it.
finish_prefix() {
  touch "$staging/.complete"
  rm -rf "$prefix"
  mv "$staging" "$prefix"
  log "built $prefix"
  echo "$prefix"
}
