#!/usr/bin/env bash
# Builds the Debian packages of a build folder with CPack and checks them: lintian finds no
# error, the desktop entry and the AppStream metainfo validate, each package holds what it must,
# the executable of each, unpacked into a temporary folder, runs and sets up a program folder, and
# the server's maintainer scripts install, upgrade, remove and purge in a throw-away root.
#   tests/package/package_test.sh BUILD_DIR
# A build with the window makes tarnixtool and tarnixtool-server; a build without, the server alone.
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnix-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
note() { echo "-- $*"; }

with_window=$(sed -n 's/^TARNIX_WITH_WINDOW:BOOL=//p' "$build/CMakeCache.txt")
case "$with_window" in ON | on | 1 | TRUE | true) packages=(tarnixtool tarnixtool-server) ;; *) packages=(tarnixtool-server) ;; esac

note "cpack into $work/out"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }

deb_of() { ls "$work/out/$1"_*.deb 2>/dev/null | head -n 1; }
for p in "${packages[@]}"; do
  [[ -n $(deb_of "$p") ]] || fail "no package $p (cpack made: $(ls "$work/out"))"
done
((failures == 0)) || exit 1

if command -v lintian >/dev/null; then
  note "lintian"
  # Errors fail; warnings are shown.
  status=0
  lintian --fail-on error --tag-display-limit 0 "$work/out"/*.deb >"$work/lintian.log" 2>&1 || status=$?
  grep -v 'running with root privileges' "$work/lintian.log" || true
  ((status == 0)) || fail "lintian reports errors"
else
  echo "lintian is not installed (scripts/install-deps.sh --tests): not checked" >&2
fi

# Paths each package must hold (below the unpacked root).
common=(usr/bin/tarnixtool usr/share/man/man1/tarnixtool.1.gz
        usr/share/tarnixtool/data/t3_v20.tsv usr/share/tarnixtool/prometheus/tarnixtool-rules.yml
        usr/share/tarnixtool/grafana/tarnixtool-fleet.json usr/share/tarnixtool/alertmanager/alertmanager.yml)
window_only=(usr/share/applications/example.tarnix.TarnixTool.desktop
             usr/share/metainfo/example.tarnix.TarnixTool.metainfo.xml
             usr/share/icons/hicolor/scalable/apps/example.tarnix.TarnixTool.svg
             usr/share/doc/tarnixtool/copyright usr/share/doc/tarnixtool/configuration.md
             usr/share/doc/tarnixtool/cli.md usr/share/doc/tarnixtool/server.md)
server_only=(usr/lib/systemd/system/tarnixtool.service usr/share/doc/tarnixtool-server/copyright
             usr/share/doc/tarnixtool-server/configuration.md usr/share/doc/tarnixtool-server/server.md)

for p in "${packages[@]}"; do
  root="$work/root-$p"
  note "$p: contents"
  dpkg-deb -x "$(deb_of "$p")" "$root"
  dpkg-deb -e "$(deb_of "$p")" "$root.control"
  wanted=("${common[@]}")
  if [[ $p == tarnixtool ]]; then wanted+=("${window_only[@]}"); else wanted+=("${server_only[@]}"); fi
  for f in "${wanted[@]}"; do [[ -e $root/$f ]] || fail "$p lacks /$f"; done
  # Nothing of the build or the tests, nothing outside /usr.
  if find "$root" -mindepth 1 -maxdepth 1 ! -name usr | grep -q .; then fail "$p installs outside /usr"; fi
  if find "$root" -name 'tarnix-minersim' -o -name '*_tests' | grep -q .; then fail "$p holds test programs"; fi
  depends=$(dpkg-deb -f "$(deb_of "$p")" Depends)
  if [[ $p == tarnixtool-server ]]; then
    [[ $depends != *libqt6* ]] || fail "tarnixtool-server depends on Qt: $depends"
    [[ -x $root.control/postinst && -x $root.control/postrm ]] || fail "tarnixtool-server lacks its maintainer scripts"
    grep -q 'adduser --system' "$root.control/postinst" || fail "postinst does not create the system user"
    unit=$root/usr/lib/systemd/system/tarnixtool.service
    grep -qx 'ExecStart=/usr/bin/tarnixtool --headless --home /var/lib/tarnixtool' "$unit" \
      || fail "unit: unexpected ExecStart: $(grep '^ExecStart' "$unit")"
    grep -qx 'RestartPreventExitStatus=2' "$unit" || fail "unit: no RestartPreventExitStatus=2"
    grep -qx 'User=tarnixtool' "$unit" || fail "unit: not run as the tarnixtool user"
    grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "unit: no ExecReload= (SIGHUP)"
    # Install, upgrade, remove and purge in a throw-away root.
    "$(dirname "$0")/maintainer_scripts_test.sh" "$root.control" "$root" "$work/maintainer" \
      || fail "tarnixtool-server: maintainer scripts"
  else
    [[ $depends == *libqt6widgets6* ]] || fail "tarnixtool does not depend on Qt Widgets: $depends"
    if command -v desktop-file-validate >/dev/null; then
      desktop-file-validate "$root/usr/share/applications/example.tarnix.TarnixTool.desktop" \
        || fail "desktop-file-validate"
    else
      echo "desktop-file-validate is not installed: not checked" >&2
    fi
    if command -v appstreamcli >/dev/null; then
      appstreamcli validate --no-net "$root/usr/share/metainfo/example.tarnix.TarnixTool.metainfo.xml" \
        || fail "appstreamcli validate"
    else
      echo "appstreamcli is not installed: not checked" >&2
    fi
  fi

  note "$p: the unpacked executable runs"
  exe=$root/usr/bin/tarnixtool
  version=$("$exe" --version) || fail "$p: --version failed"
  [[ $version == "TarnixTool "* ]] || fail "$p: --version printed '$version'"
  # No --home: an installed tool keeps its program folder per user, with the power tables.
  user_home=$work/home-$p
  mkdir -p "$user_home"
  (cd "$work" && env -u TARNIXTOOL_HOME XDG_DATA_HOME="$user_home/xdg" "$exe" --init >/dev/null 2>&1) \
    || fail "$p: --init failed"
  [[ -d $user_home/xdg/tarnixtool/setting ]] || fail "$p: --init did not make \$XDG_DATA_HOME/tarnixtool/setting"
  [[ -f $user_home/xdg/tarnixtool/data/t3_v20.tsv ]] || fail "$p: the power tables were not copied"
  [[ ! -e $root/usr/bin/setting ]] || fail "$p: wrote beside the executable"
  # A server's program folder set up from the command line alone.
  state=$work/state-$p
  help=$(cd "$work" && "$exe" --help 2>&1 || true)
  # A --home that does not exist is refused (a slip of the hand); --init makes it.
  status=0
  (cd "$work" && "$exe" --home "$state" sections list >/dev/null 2>&1) || status=$?
  ((status == 2)) || fail "$p: a missing --home was not refused (status $status)"
  [[ ! -e $state ]] || fail "$p: a missing --home was made"
  (cd "$work" && "$exe" --home "$state" --init >/dev/null 2>&1) || fail "$p: --init --home failed"
  if grep -Eq '^ +(tarnixtool .*)?sections( |$)' <<<"$help"; then
    (cd "$work" && "$exe" --home "$state" sections add 10.0.0.1-10.0.0.254 --remark rack-A >/dev/null) \
      || fail "$p: sections add failed"
    grep -q '^IPSection0=10.0.0.1 ~ 10.0.0.254' "$state/setting/ip.ini" 2>/dev/null \
      || fail "$p: sections add did not write the section"
    (cd "$work" && "$exe" --home "$state" sections list) | grep -q 'rack-A' || fail "$p: sections list"
  else
    note "$p: this build has no sections verb yet: --init only"
    (cd "$work" && "$exe" --home "$state" --init >/dev/null 2>&1) || fail "$p: --init --home failed"
    [[ -d $state/setting ]] || fail "$p: --init --home made no setting folder"
  fi
done

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages ok: ${packages[*]}"
