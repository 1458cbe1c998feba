#!/usr/bin/env bash
# Installs the Debian packages a build needs, skipping what is already present.
#   scripts/install-deps.sh            the window build (what ./run.sh and ./run.sh --demo need)
#   scripts/install-deps.sh --server   the window-less build alone (-DTARNIX_WITH_WINDOW=OFF): no Qt
#   scripts/install-deps.sh --tests    adds what the tests need (GoogleTest, Prometheus, Alertmanager,
#                                      the package checks: lintian, appstream, desktop-file-utils);
#                                      with --server, the tests of a window-less build
# TARNIX_WITH_CLANG=1 adds clang and its sanitizer runtimes (the fuzz targets).
set -euo pipefail

server=0
tests=0
for arg in "$@"; do
  case "$arg" in
    --server) server=1 ;;
    --tests) tests=1 ;;
    *) echo "usage: $0 [--server] [--tests]" >&2; exit 2 ;;
  esac
done

# The core: the headless mode and the verbs.
packages=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev libeasyloggingpp-dev
  libsqlite3-dev  # the history store
  libsodium-dev  # passwords of the service's users (Argon2id), random tokens
  nlohmann-json3-dev  # the JSON bodies of the service's API (logins, operations)
  ccache  # a compiler cache: rebuilds and fresh checkouts are cheap
)
if [[ $server == 0 ]]; then
  packages+=(
    qt6-base-dev libgl1-mesa-dev fonts-noto-cjk
    qt6-charts-dev libqt6opengl6-dev  # the history's charts (Qt Charts needs the OpenGL module's files)
    qt6-translations-l10n  # Qt's own dialog texts in Chinese
    zlib1g-dev  # the simulated fleet of ./run.sh --demo compresses the log archives its miners export
  )
fi
if [[ $tests == 1 ]]; then
  packages+=(
    libgtest-dev googletest libbenchmark-dev
    zlib1g-dev  # the simulated fleet the tests run
    locales  # the locale sources: a test compiles a decimal-comma locale from them
    prometheus  # the metrics test scrapes the tool with a real server (and checks with promtool)
    prometheus-alertmanager  # the alert tests check the shipped configuration (amtool) and run it
    dpkg-dev file  # the package test: CPack's dependency list (dpkg-shlibdeps)
    lintian appstream desktop-file-utils  # the package test's checks
    clang-format  # the style check of the sources (scripts/check-format.sh)
    xvfb libxcb1-dev  # the window benchmark: the real window on a virtual display, pinged over xcb
    openssl curl  # the TLS test: a certificate made for it, TLS 1.0/1.1 refused, HTTPS fetched
  )
fi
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
# zlib1g-dev may be asked for twice.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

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
if [[ -d /run/systemd/system ]]; then
  for service in prometheus prometheus-alertmanager; do
    if [[ " ${missing[*]} " == *" $service "* ]]; then
      "${sudo_cmd[@]}" systemctl disable --now "$service" >/dev/null 2>&1 || true
    fi
  done
fi
exit $status
