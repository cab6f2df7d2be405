#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the launcher need.
# Idempotent: prints nothing and touches nothing when every package is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang clang-format libclang-rt-14-dev lld
  libcurl4-openssl-dev libnghttp2-dev libzstd-dev libsodium-dev
  nlohmann-json3-dev libfmt-dev libspdlog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  librust-blake3-dev
  libcairo2-dev libpango1.0-dev libjpeg62-turbo-dev libpng-dev libfontconfig-dev libfreetype-dev fonts-inter
  libgtk-3-dev xvfb openbox xdotool x11-utils python3-pil
  zstd b3sum time openssl util-linux procps e2fsprogs dosfstools btrfs-progs
  python3 python3-h2 python3-hypercorn python3-trustme nginx-light
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
