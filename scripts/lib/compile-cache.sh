# The compiler cache the build scripts share (scripts/setup, scripts/fuzz, scripts/test-windows).
# Sourced, not run.
#
# Every tree compiles through ccache into one cache outside the clone,
# ${QUORVIN_COMPILE_CACHE:-/var/cache/quorvin/ccache}, so a fresh clone on a machine that has
# built before compiles almost nothing. Paths below the clone are hashed relative to it
# (CCACHE_BASEDIR), and the build folder is left out of the hash (CCACHE_NOHASHDIR): two clones
# in different places share their objects. QUORVIN_COMPILE_CACHE=off compiles without it.

# use_compile_cache
# Exports the cache's settings and sets the array compile_cache to the CMake arguments that put
# ccache in front of the C and C++ compilers; leaves it empty when the cache is off or ccache is
# missing.
use_compile_cache() {
  compile_cache=()
  local dir=${QUORVIN_COMPILE_CACHE:-/var/cache/quorvin/ccache}
  [ "$dir" != off ] || return 0
  command -v ccache >/dev/null || return 0
  mkdir -p "$dir" 2>/dev/null || return 0
  export CCACHE_DIR=$dir CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  # Room for every tree the tests build (normal, sanitizers, fuzz, Windows) a few times over.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  compile_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}
