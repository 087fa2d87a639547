#!/bin/bash
# Set up, build and run quellorax-3 on Debian 12.
#   ./build.sh run    install packages, build, render the example view
#   ./build.sh test   install packages, build, run every test
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
  cmake g++ make pkg-config
  libmpfr-dev libgmp-dev libmpfrc++-dev libtoml11-dev libglm-dev
  libopenexr-dev libimath-dev zlib1g-dev
  libsdl2-dev ocl-icd-opencl-dev opencl-headers
  libgtest-dev
  7zip python3
  libimgui-dev python3-glad
  openexr pocl-opencl-icd clinfo shellcheck
  xvfb xauth xdotool x11-apps libgl1-mesa-dri libglx-mesa0 libegl-mesa0
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
  cmake --build build -j"$(nproc)"
}

case "${1:-}" in
  run)
    install_packages
    build
    # batch render of an example view at zoom 1e400 to deep.exr
    ./build/quellorax-3 -b -P examples/deep.toml
    echo "wrote $(pwd)/deep.exr"
    ;;
  test)
    install_packages
    build
    cd build
    ctest --output-on-failure -j"$(nproc)"
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 1
    ;;
esac
