# Shared by the scripts: the checkout root, the job count and the ccache set-up.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"

# install_deps_and_find_ccache demo|test
# Installs what is missing for the demo or the tests (scripts/install-deps.sh),
# then looks for ccache: on a fresh machine the install step brings it, and
# the first build already goes through it (a launcher that appears only on the
# second run would change every compile command and rebuild everything).
install_deps_and_find_ccache() {
  "$ROOT/scripts/install-deps.sh" "$1"
  CMAKE_LAUNCHER=()
  if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$ROOT"
    export CCACHE_NOHASHDIR=true
    CMAKE_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
}
