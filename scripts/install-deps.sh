#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping what is already present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev libeasyloggingpp-dev
  libgtest-dev googletest libbenchmark-dev
  qt6-base-dev libgl1-mesa-dev fonts-noto-cjk
  qt6-translations-l10n  # Qt's own dialog texts in Chinese
  locales  # the locale sources: a test compiles a decimal-comma locale from them
  zlib1g-dev  # the simulated fleet compresses the log archives its miners export
  prometheus  # the metrics test scrapes the tool with a real server (and checks with promtool)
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
# The tests start their own Prometheus on loopback: the package's service must not start (or stay
# enabled). A policy that refuses every start holds for the install, unless the machine has one.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
fi
status=0
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
[[ $own_policy == 1 ]] && "${sudo_cmd[@]}" rm -f "$policy"
if [[ " ${missing[*]} " == *" prometheus "* ]] && [[ -d /run/systemd/system ]]; then
  "${sudo_cmd[@]}" systemctl disable --now prometheus >/dev/null 2>&1 || true
fi
exit $status
