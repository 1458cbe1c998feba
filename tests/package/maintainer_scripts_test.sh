#!/usr/bin/env bash
# Runs the maintainer scripts of tarnixtool-server in a throw-away root: install, a second
# configure (an upgrade), remove and purge, with a link planted by the service user on the way.
#   tests/package/maintainer_scripts_test.sh CONTROL_DIR UNPACKED_ROOT WORK_DIR
# The scripts' absolute paths are moved below WORK_DIR/root; deb-systemd-helper runs for real
# with DPKG_ROOT there (its enable links and state land in that root); systemctl,
# deb-systemd-invoke, adduser, deluser, delgroup, getent and runuser are stand-ins that write
# what they were asked into a journal. Nothing touches the machine's own system.
set -euo pipefail

control=$1
unpacked=$2
work=$3
root=$work/root
stubs=$work/stubs
journal=$work/journal
failures=0
fail() { echo "FAIL: maintainer scripts: $*" >&2; failures=$((failures + 1)); }
note() { echo "-- maintainer scripts: $*"; }

rm -rf "$root" "$stubs"
mkdir -p "$root/run/systemd/system" "$root/var/lib" "$root/etc" "$stubs"
cp -a "$unpacked/usr" "$root/usr"
: >"$journal"

# The stand-ins. getent knows the user once adduser made it (a file in the root).
for tool in systemctl deb-systemd-invoke deluser delgroup; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$journal" >"$stubs/$tool"
done
cat >"$stubs/adduser" <<EOF
#!/bin/sh
echo "adduser \$*" >>"$journal"
touch "$root/etc/tarnixtool-user"
EOF
cat >"$stubs/getent" <<EOF
#!/bin/sh
[ "\$2" = tarnixtool ] && [ -e "$root/etc/tarnixtool-user" ] && echo "tarnixtool:x:999:999::/var/lib/tarnixtool:/usr/sbin/nologin"
EOF
# runuser -u USER -- COMMAND...: the command, as it is (the test runs as one user).
cat >"$stubs/runuser" <<EOF
#!/bin/sh
echo "runuser \$*" >>"$journal"
[ "\$1" = -u ] && shift 2
[ "\$1" = -- ] && shift
exec "\$@"
EOF
# install -o/-g name a user the machine may not have: ownership is not what is tested here.
cat >"$stubs/install" <<'EOF'
#!/bin/sh
args=""
while [ $# -gt 0 ]; do
  case "$1" in -o | -g) shift 2 ;; *) args="$args \"$1\""; shift ;; esac
done
eval exec /usr/bin/install $args
EOF
chmod +x "$stubs"/*

# A script with its paths moved below the root.
script() {
  sed -e "s|/var/lib/tarnixtool|$root/var/lib/tarnixtool|g" \
      -e "s|/usr/share/tarnixtool|$root/usr/share/tarnixtool|g" \
      -e "s|/run/systemd/system|$root/run/systemd/system|g" "$control/$1" >"$work/$1"
  chmod +x "$work/$1"
  echo "$work/$1"
}
run() {
  local name=$1
  shift
  note "$name $*"
  : >"$journal"
  PATH="$stubs:$PATH" DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=tarnixtool-server DPKG_MAINTSCRIPT_NAME=test "$(script "$name")" "$@" || fail "$name $* failed"
}
journal_has() { grep -q -- "$1" "$journal"; }
enable_links() { find "$root/etc/systemd" -name 'tarnixtool.service' 2>/dev/null | grep -v '/dev/null' || true; }

state=$root/var/lib/tarnixtool

# Install.
run postinst configure
journal_has 'adduser --system' || fail "install: no system user made"
[[ -d $state && -f $state/data/t3_v20.tsv ]] || fail "install: no state folder with the power tables"
journal_has 'try-restart' && fail "install: the service was (re)started"
journal_has 'deb-systemd-invoke start' && fail "install: the service was started"

# The operator enables the service (as systemctl enable would, in the root).
PATH="$stubs:$PATH" DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=tarnixtool-server DPKG_MAINTSCRIPT_NAME=test deb-systemd-helper enable tarnixtool.service >/dev/null 2>&1 \
  || fail "deb-systemd-helper enable"
[[ -n $(enable_links) ]] || fail "no enable link after enabling"

# The service user plants a link where the postinst copies the tables.
elsewhere=$work/elsewhere
mkdir -p "$elsewhere"
rm -rf "$state/data"
ln -s "$elsewhere" "$state/data"

# Upgrade: the running service is restarted, nothing is written through the link.
run prerm upgrade 0.1.0
journal_has 'stop' && fail "prerm upgrade stopped the service"
run postinst configure 0.1.0
journal_has 'deb-systemd-invoke try-restart tarnixtool.service' || fail "upgrade: the service was not restarted"
[[ -z $(ls -A "$elsewhere") ]] || fail "upgrade: the postinst wrote through the planted link: $(ls "$elsewhere")"
rm -f "$state/data"

# Remove: stopped first; the state folder stays.
run prerm remove
journal_has 'deb-systemd-invoke stop tarnixtool.service' || fail "remove: the service was not stopped"
run postrm remove
[[ -d $state ]] || fail "remove: the state folder went"

# Purge: the enable links, the state folder and the user go.
run postrm purge
[[ -z $(enable_links) ]] || fail "purge: enable links left: $(enable_links)"
[[ ! -e $root/etc/systemd/system/tarnixtool.service ]] || fail "purge: the unit is still masked"
[[ ! -e $state ]] || fail "purge: the state folder stays"
journal_has 'deluser --system' || fail "purge: the user stays"

((failures == 0)) || exit 1
note "ok"
