#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping what is already present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev libeasyloggingpp-dev
  libgtest-dev googletest libbenchmark-dev
  qt6-base-dev libgl1-mesa-dev fonts-noto-cjk
  locales  # the locale sources: a test compiles a decimal-comma locale from them
  zlib1g-dev  # the simulated fleet compresses the log archives its miners export
)
if [[ "${TARNIX_WITH_CLANG:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
