# Runs the calling script as root: scripts/demo and scripts/test need root for their network
# and mount namespaces (and to install packages). Sourced, not run.

# run_as_root SCRIPT [ARGUMENTS...]
# Returns at once for root. Otherwise runs SCRIPT again through sudo, passing on the Quorvin,
# ccache and build variables set here (sudo's policy resets the rest), and never returns; with
# no sudo on the machine, says to run it as root and exits with status 1.
run_as_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  local script=$1
  shift
  if ! command -v sudo >/dev/null; then
    echo "$script needs root for its network and mount namespaces: run it as root" >&2
    exit 1
  fi
  local name passed=()
  for name in $(compgen -e); do
    case $name in
      QUORVIN_* | QV_* | CCACHE_* | CMAKE_BUILD_PARALLEL_LEVEL | CI) passed+=("$name=${!name}") ;;
    esac
  done
  echo "$script needs root for its network and mount namespaces: running it through sudo" >&2
  exec sudo env "${passed[@]}" "$script" "$@"
}
