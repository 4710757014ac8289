# Sourced by the scripts that configure a tree (needs $here, the clone's
# root). When ccache is installed, C and C++ compile through it with one cache
# outside the clone, so a fresh clone of sources built before (a CI run)
# compiles only what changed. Paths inside the clone are hashed relative to
# it and the working folder is left out, so another clone's objects match.
# Sets compiler_cache_args for cmake's configure step.
compiler_cache_args=()
if command -v ccache >/dev/null 2>&1; then
  compiler_cache_launcher="env;CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velmora-ccache}"
  compiler_cache_launcher+=";CCACHE_BASEDIR=$here;CCACHE_NOHASHDIR=1;ccache"
  compiler_cache_args=(-DCMAKE_C_COMPILER_LAUNCHER="$compiler_cache_launcher"
                       -DCMAKE_CXX_COMPILER_LAUNCHER="$compiler_cache_launcher")
fi
