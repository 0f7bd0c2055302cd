#!/usr/bin/env bash
# Installs every Debian package the launcher's build and tests need, then configures and builds
# (only the targets given as arguments, when there are any). Safe to run again: packages already
# present are left alone and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev openssl libcurl4-openssl-dev curl libzstd-dev zstd
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libgtest-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev zlib1g-dev
  xvfb xauth openbox x11-utils xdotool wmctrl imagemagick dbus dbus-x11
  chromium fonts-dejavu-core
  libglib2.0-dev libglib2.0-bin desktop-file-utils
  clang-14 libclang-rt-14-dev llvm-14
  libdbusmenu-glib-dev libx11-dev dbus-daemon xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build_dir="${KVR_BUILD_DIR:-build}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DKVR_WERROR="$werror" ${KVR_CMAKE_ARGS:-}
# Arguments name the targets to build; without any, everything is built, the tests too.
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$build_dir" "${targets[@]}"
