# Shared by run.sh and test.sh: Debian packages and the CMake build.
KX_PACKAGES=(g++ cmake ninja-build pkg-config libeigen3-dev libboost-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-features2d-dev libopencv-calib3d-dev
  libgtest-dev libgmock-dev libbenchmark-dev ccache)

kx_install_deps() {
  local missing=()
  for p in "${KX_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# kx_build <dir> <target> [cmake configure arguments...]: configures <dir>
# when needed and builds <target> (all: everything).
kx_build() {
  local dir=$1 target=$2; shift 2
  # The CMake build compiles through ccache when it is installed. Paths are
  # hashed relative to the checkout, so a fresh clone in another folder (CI)
  # reuses the objects an earlier build left in the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  # Configure once; again only when an earlier configure did not finish.
  if [ ! -f "$dir/CMakeCache.txt" ] || [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  fi
  cmake --build "$dir" -j "$(nproc)" --target "$target"
}
