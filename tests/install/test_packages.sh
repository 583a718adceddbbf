#!/usr/bin/env bash
# The Debian packages as an administrator meets them:
#
#  1. builds zelvo-smf, zelvodc and zvrefd with dpkg-buildpackage from a copy of this tree
#     in a temporary directory (nothing is built in the tree), and has lintian check the
#     source and the binary packages (no error, no warning);
#  then, in a container booted with systemd as PID 1 (systemd-nspawn on the cached tree
#  of scripts/testbed, with a network of its own that has only loopback), or on this
#  machine itself where no container boots (the test says why):
#  2. installs zelvo-smf and zelvodc with apt: the account, the spool and quarantine
#     directories, the conffile and its modes, the enabled unit that stays stopped (and
#     says why, in the journal too) while the configuration names no scanning daemon, the
#     purge timer installed but not enabled, the unit's exposure (systemd-analyze
#     security) at most what ADMIN.md states; zvrefd is not pulled in;
#  3. installs zvrefd and runs it (through systemd where systemd is PID 1, otherwise in
#     the background as its unit would), names it in the configuration (a local change
#     of the conffile), runs the installed zelvo-smf --check_only as the filter's account
#     against it, starts the filter (systemd, or in the foreground with the unit's
#     command line) and sends a clean and an infected message through it with the milter
#     client of the tests: accepted, and quarantined into the package's quarantine;
#     zelvoq lists it. In the container also: the system's sendmail, attached to the
#     filter as README.Debian says, delivers a clean message and the filter quarantines
#     EICAR; systemctl reload puts a changed action in force without a new main pid;
#  4. upgrades to the same packages with a higher version whose conffile changed: the
#     local conffile is kept, the new one lies beside it, the account and the quarantine
#     stay, the filter is restarted (systemd) and passes a message again;
#  5. removes (the services stop; configuration, account, spool and quarantine stay),
#     purges zelvo-smf while zvrefd is only removed, purges zvrefd, and checks that
#     nothing of the packages is left but the system account zelvo, which a purge keeps:
#     files, conffiles, directories, statoverride, unit enablement, installed packages.
#
# On this machine: refuses to run (status 1) where any of it is already there, unless an
# earlier run of this test left it (its state file says so): that is cleaned up first.
# Whatever happens, the machine is left as it was found (trap on EXIT), and the
# container is stopped and removed. Run as root.
#
# tests/install/test_packages.sh --inside DIR is the part from 2. on, with the packages
# in DIR; the test runs it so inside the container. ZV_NO_CONTAINER=1 tests on this
# machine without trying a container.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
packages=(zelvo-smf zelvodc zvrefd)
state=/var/tmp/zelvo-package-test.state
conf=/etc/zelvo/zelvo_smf.conf
spool=/var/spool/zelvo
quarantine=/var/spool/zelvo/quarantine
milter_socket=/run/zelvo/zelvo-smf.sock
refd_socket=/run/zvrefd/zvrefd.sock
wait_limit=60   # seconds for anything to happen (a hang fails, it is not a speed limit)
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

mode=host
debs_in=""
if [ "${1:-}" = --inside ]; then
  mode=inside
  debs_in=${2:?usage: test_packages.sh [--inside DIR]}
fi
work=""
filter_pid=""
refd_pid=""
touched=no          # yes once the packages may be on this machine (clean_machine undoes it)
container_pid=""    # systemd-nspawn
container_leader="" # the container's systemd
inner_pid=""        # the test inside it (nsenter)
systemd=no
[ -d /run/systemd/system ] && [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] && systemd=yes

say() { echo "packages: $*"; }
fail() { echo "packages: FAILED: $*" >&2; exit 1; }
check() {  # check DESCRIPTION COMMAND...: runs the command, fails with the description
  local what=$1; shift
  "$@" || fail "$what"
}
poll() {  # poll SECONDS COMMAND...: until the command succeeds; status 1 when it never did
  local limit=$1 i; shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
wait_for() {  # wait_for DESCRIPTION COMMAND...: until the command succeeds, bounded
  local what=$1; shift
  poll "$wait_limit" "$@" || fail "timed out waiting for $what"
}
status_of() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || echo not-installed; }
present() { [ "$(status_of "$1")" != not-installed ]; }
mode_of() { stat -c '%U:%G %a' "$1"; }
running() {  # running PROGRAM: the ids of the processes that run PROGRAM
  local exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$1" ] && { exe=${exe#/proc/}; echo "${exe%/exe}"; }
  done
  return 0
}
apt_get() {  # apt-get with a log of its own; shows the log when it fails
  local log=$work/apt.log
  if ! apt-get -y -q -o Dpkg::Use-Pty=0 "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "apt-get $*"
  fi
}

# ---------------------------------------------------------------- clean-up and state

alive() {  # alive PID: the process exists and has not ended (a zombie has)
  local rest
  [ -r "/proc/$1/stat" ] && rest=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  rest=${rest##*) }
  [ "${rest%% *}" != Z ]
}
stop_pid() {  # stop_pid PID: SIGTERM, wait, SIGKILL when it does not end
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# Puts the machine back as it was before the packages were installed: what a failed run
# (or one killed midway) may have left. Only removes what the preconditions found absent.
clean_machine() {
  [ -n "$filter_pid" ] && stop_pid "$filter_pid"
  [ -n "$refd_pid" ] && stop_pid "$refd_pid"
  filter_pid="" refd_pid=""
  if [ -f "$state" ]; then
    # Processes of a killed run: the ones it wrote down.
    local pid
    for pid in $(sed -n 's/^pid //p' "$state"); do
      if [ -r "/proc/$pid/exe" ] && [[ $(readlink "/proc/$pid/exe") == /usr/sbin/z* ]]; then
        stop_pid "$pid"
      fi
    done
  fi
  if [ "$systemd" = yes ]; then
    systemctl stop zelvo-smf.service zvrefd.service >/dev/null 2>&1 || true
  fi
  local p left=()
  for p in "${packages[@]}"; do present "$p" && left+=("$p"); done
  if [ ${#left[@]} -gt 0 ] && ! dpkg --purge "${left[@]}" >/dev/null 2>&1; then
    # A package whose scripts fail cannot be purged: without its prerm and postrm (the
    # rest of the clean-up below does their work).
    for p in "${left[@]}"; do
      rm -f "/var/lib/dpkg/info/$p.prerm" "/var/lib/dpkg/info/$p.postrm"
    done
    dpkg --purge --force-remove-reinstreq --force-depends "${left[@]}" >/dev/null 2>&1 || true
  fi
  # Packages that this run's installations brought in (dependencies): new since the run
  # began and installed automatically. (After a killed run, they are left alone.)
  if [ -n "$work" ] && [ -f "$work/before" ]; then
    local added
    added=$(comm -12 <(apt-mark showauto | sort) \
              <(comm -13 <(sed -n '/^== packages$/,/^== /{/^==/d;p}' "$work/before" | sed 's/:.*//' | sort) \
                         <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' |
                           awk '$2 != "not-installed" {print $1}' | sort)))
    if [ -n "$added" ]; then
      # shellcheck disable=SC2086
      apt-get -y -q purge $added >/dev/null 2>&1 || true
    fi
  fi
  getent passwd zelvo >/dev/null && userdel zelvo 2>/dev/null || true
  getent group zelvo >/dev/null && groupdel zelvo 2>/dev/null || true
  if dpkg-statoverride --list "$conf" >/dev/null 2>&1; then
    dpkg-statoverride --remove "$conf" >/dev/null 2>&1 || true
  fi
  rm -rf /etc/zelvo "$spool" /run/zelvo /run/zvrefd
  if command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper purge zelvo-smf.service zvrefd.service >/dev/null 2>&1 || true
  fi
  rm -f /etc/systemd/system/multi-user.target.wants/zelvo-smf.service \
        /etc/systemd/system/multi-user.target.wants/zvrefd.service
  if [ "$systemd" = yes ]; then systemctl daemon-reload >/dev/null 2>&1 || true; fi
  rm -f "$state"
}

# ---------------------------------------------------------------- the container

in_container() {  # in_container COMMAND...: runs it inside, in a clean environment
  nsenter -t "$container_leader" -m -u -i -n -p -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

leader_found() {
  container_leader=$(awk '{print $1; exit}' /proc/"$container_pid"/task/*/children 2>/dev/null)
  [ -n "$container_leader" ]
}
boot_state=""
booted() {  # the container's systemd is up (or systemd-nspawn has ended)
  alive "$container_pid" || return 0
  boot_state=$(in_container systemctl is-system-running 2>/dev/null) || true
  [ "$boot_state" = running ] || [ "$boot_state" = degraded ]
}
container_stopped() { ! alive "$container_pid"; }

# Boots a copy of the cached tree with systemd as PID 1 and the test's files in
# /root/zvpkg; status 1, having said why, when the machine cannot.
start_container() {
  local tree root=$work/root p deps
  if [ -n "${ZV_NO_CONTAINER:-}" ]; then
    say "no container: ZV_NO_CONTAINER is set"
    return 1
  fi
  if ! command -v systemd-nspawn >/dev/null || ! command -v nsenter >/dev/null; then
    say "no container: systemd-nspawn (systemd-container) or nsenter is not installed"
    return 1
  fi
  if ! tree=$("$src/scripts/testbed" 2>"$work/testbed.log"); then
    sed 's/^/packages:   /' "$work/testbed.log" >&2
    say "no container: its tree could not be made (above)"
    return 1
  fi
  say "booting a container with systemd (a copy of $tree)"
  cp -a --reflink=auto "$tree" "$root"
  mkdir -p "$root/root/zvpkg/tests/install" "$root/root/zvpkg/tests/support" "$root/root/zvpkg/debs"
  cp "$src/tests/install/test_packages.sh" "$root/root/zvpkg/tests/install/"
  cp -r "$src/tests/support/py" "$root/root/zvpkg/tests/support/"
  for p in "${packages[@]}"; do cp "$(deb "$p")" "$root/root/zvpkg/debs/"; done
  # What the packages depend on and the tree lacks comes from the mirror now: inside,
  # the container has no network but its own loopback. Nothing is started meanwhile.
  deps=$(for p in "${packages[@]}"; do dpkg-deb -f "$(deb "$p")" Depends; done | paste -sd, -)
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  if ! unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" &&
         chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -q --no-install-recommends "$2"' \
         sh "$root" "$deps" >"$work/satisfy.log" 2>&1; then
    cat "$work/satisfy.log" >&2
    say "no container: the dependencies of the packages cannot be installed in its tree"
    return 1
  fi
  rm -f "$root/usr/sbin/policy-rc.d"
  systemd-nspawn -q -D "$root" --boot --console=read-only --register=no --keep-unit \
    --private-network --machine="zvpkg$$" </dev/null >"$work/console.log" 2>&1 &
  container_pid=$!
  # The container's systemd is the child of systemd-nspawn.
  if poll 60 leader_found && poll 120 booted && alive "$container_pid"; then
    if [ "$boot_state" = degraded ]; then
      say "the container runs, degraded: $(in_container systemctl --failed --plain --no-legend | awk '{print $1}' | paste -sd' ' -)"
    fi
    return 0
  fi
  tail -n 20 "$work/console.log" | sed 's/^/packages:   /' >&2
  say "no container: it did not boot (state ${boot_state:-unknown}; its console above)"
  stop_container
  return 1
}

# Powers the container off (killed when it does not end), ends the test inside when it
# still runs, and removes the container's tree. The tree is thrown away, so the power-off
# is immediate (no orderly stop of its services).
stop_container() {
  if [ -n "$container_pid" ]; then
    if [ -n "$container_leader" ] && alive "$container_pid"; then
      in_container systemctl poweroff --force --force >/dev/null 2>&1 || true
    fi
    if ! poll 60 container_stopped; then
      say "the container did not stop: killed"
      kill -KILL "$container_pid" 2>/dev/null || true
      [ -n "$container_leader" ] && kill -KILL "$container_leader" 2>/dev/null || true
    fi
    wait "$container_pid" 2>/dev/null || true
    container_pid="" container_leader=""
  fi
  if [ -n "$inner_pid" ]; then
    kill -KILL "$inner_pid" 2>/dev/null || true
    wait "$inner_pid" 2>/dev/null || true
    inner_pid=""
  fi
  [ -n "$work" ] && rm -rf "$work/root"
  return 0
}

finish() {
  local status=$?
  trap - EXIT
  stop_container
  if [ $status -ne 0 ] && [ "$mode" = inside ]; then
    say "the container's journal, last lines:"
    journalctl -q --no-pager -n 40 2>&1 | sed 's/^/packages:   /' >&2 || true
  fi
  if [ "$touched" = yes ] || [ -f "$state" ]; then
    [ $status -ne 0 ] && say "cleaning up after the failure"
    clean_machine
  fi
  [ -n "$work" ] && rm -rf "$work"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

[ "$(id -u)" = 0 ] || fail "run as root"
tools=(apt-get python3)
[ "$mode" = host ] && tools+=(dpkg-buildpackage dh lintian git)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup installs it)"
done

# A run that was killed before its clean-up left its state file: finish its work.
if [ -f "$state" ]; then
  say "an earlier run was interrupted: cleaning up after it"
  clean_machine
fi

work=$(mktemp -d /tmp/zvpkg.XXXXXX)
chmod 755 "$work"   # apt's _apt and the filter's account read below it
arch=$(dpkg --print-architecture)
deb() { echo "$work/${1}_${2:-$version}_$arch.deb"; }

# What the machine is like now, to compare with after the purge.
snapshot() {
  local out=$1
  {
    echo "== packages"
    dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Status}\n' | awk '$2 != "not-installed" {print $1}' | sort
    for f in /etc/passwd /etc/group /etc/shadow /etc/gshadow; do echo "== $f"; cat "$f"; done
    echo "== statoverride"; dpkg-statoverride --list | sort
    echo "== /etc/systemd/system"; find /etc/systemd/system | sort
    echo "== deb-systemd-helper"
    { find /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
        2>/dev/null || true; } | sort
  } >"$out"
}
if [ "$mode" = host ]; then
# ---------------------------------------------------------------- 1. build and lint

say "building the packages (a copy of the tree in $work/src)"
version=$(sed -n 's/^#define SMF_VERSION "\(.*\)"$/\1/p' "$src/filter/zelvo_smf.h")
mkdir "$work/src"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
   tar --null -T - --ignore-failed-read -cf -) | tar -xf - -C "$work/src"
changelog_version=$(cd "$work/src" && dpkg-parsechangelog -S Version)
check "debian/changelog has version $changelog_version, the filter says $version" \
  [ "$changelog_version" = "$version" ]
# The source package first, from the clean copy; then the binary packages.
(cd "$work" && dpkg-source -b src >"$work/source.log" 2>&1) || { cat "$work/source.log" >&2; fail "dpkg-source -b"; }
start=$SECONDS
# nocheck: scripts/test has run the tests already (scripts/piuparts builds with them).
jobs=$(nproc); [ "$jobs" -le 8 ] || jobs=8
(cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
   dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage -us -uc -b"; }
say "built in $((SECONDS - start)) s"
for p in "${packages[@]}"; do check "no package $p was built" [ -f "$(deb "$p")" ]; done

lint=$(cd "$work" && lintian --pedantic "zelvo_$version.dsc" "zelvo_${version}_$arch.changes" 2>&1 |
       grep -v '^running with root privileges' || true)
printf '%s\n' "$lint" | sed '/^$/d; s/^/packages: lintian: /'
[ -n "$lint" ] || say "lintian: no tags (--pedantic)"
if printf '%s\n' "$lint" | grep -q '^[EW]: '; then
  fail "lintian reports errors or warnings (above)"
fi

# Nothing depends on or recommends zvrefd; the configuration is a conffile.
for p in zelvo-smf zelvodc; do
  rel=$(dpkg-deb -f "$(deb "$p")" Pre-Depends Depends Recommends)
  check "$p depends on or recommends zvrefd: $rel" eval '! grep -qw zvrefd <<<"$rel"'
done
check "$conf is not a conffile of zelvo-smf" \
  eval 'dpkg-deb --ctrl-tarfile "$(deb zelvo-smf)" | tar -xO ./conffiles | grep -qx "$conf"'
fi  # mode host: built and linted

# ---------------------------------------------------------------- container or machine

if [ "$mode" = host ]; then
  if start_container; then
    say "testing inside the container (systemd-nspawn, systemd as PID 1)"
    # In the background: a signal to this script then ends the wait at once, and the
    # trap powers the container off, which ends the test inside.
    in_container /root/zvpkg/tests/install/test_packages.sh --inside /root/zvpkg/debs </dev/null &
    inner_pid=$!
    status=0
    wait "$inner_pid" || status=$?
    inner_pid=""
    stop_container
    [ $status = 0 ] || fail "the test inside the container (above)"
    say "passed (built and linted here; installed, checked, filtered, reloaded, upgraded, removed and purged in the container)"
    exit 0
  fi
  say "testing on this machine instead$( [ "$systemd" = yes ] && echo ", under its systemd" || echo ", the filter in the foreground")"
else
  [ "$systemd" = yes ] || fail "systemd is not PID 1 in the container"
  cp "$debs_in"/*.deb "$work/"
  version=$(dpkg-deb -f "$(ls "$work"/zelvo-smf_*.deb | head -n 1)" Version)
fi

# ---------------------------------------------------------------- preconditions

found=()
for p in "${packages[@]}"; do present "$p" && found+=("package $p ($(status_of "$p"))"); done
getent passwd zelvo >/dev/null && found+=("account zelvo")
getent group zelvo >/dev/null && found+=("group zelvo")
for path in /etc/zelvo "$spool" /run/zelvo /run/zvrefd /lib/systemd/system/zelvo-smf.service \
            /lib/systemd/system/zvrefd.service /etc/systemd/system/zelvo-smf.service \
            /etc/systemd/system/zvrefd.service /etc/systemd/system/zelvo-smf.service.d \
            /etc/systemd/system/multi-user.target.wants/zelvo-smf.service \
            /etc/systemd/system/multi-user.target.wants/zvrefd.service \
            /usr/sbin/zelvo-smf /usr/sbin/zvrefd /usr/bin/zelvodc /usr/sbin/zelvoq \
            /lib/systemd/system/zelvoq-purge.timer; do
  [ -e "$path" ] || [ -L "$path" ] && found+=("$path")
done
dpkg-statoverride --list "$conf" >/dev/null 2>&1 && found+=("statoverride of $conf")
if [ ${#found[@]} -gt 0 ]; then
  printf 'packages:   %s\n' "${found[@]}" >&2
  fail "the machine already has parts of the packages (above); this test installs and purges them and would not leave them as they are"
fi

snapshot "$work/before"
echo "started $(date -u +%FT%TZ)" >"$state"
touched=yes

# ---------------------------------------------------------------- 2. install the filter

say "installing zelvo-smf and zelvodc"
apt_get install --no-install-recommends "$(deb zelvo-smf)" "$(deb zelvodc)"
cp "$work/apt.log" "$work/install.log"
cp /usr/share/doc/zelvo-smf/README.Debian* "$work/README.Debian"   # for after the removal
check "zvrefd was installed with zelvo-smf" eval '! present zvrefd'
for p in zelvo-smf zelvodc; do
  check "$p is $(status_of "$p")" [ "$(status_of "$p")" = installed ]
done
check "zelvo-smf --version does not name $version" eval '/usr/sbin/zelvo-smf --version 2>&1 | grep -qF "$version"'
for page in zelvo-smf.8 zelvo_smf.conf.5 zelvoq.8; do
  check "no manual page $page" [ -f "/usr/share/man/man${page##*.}/$page.gz" ]
done
check "no manual page zelvodc.1" [ -f /usr/share/man/man1/zelvodc.1.gz ]

# The account: a system account without a login, home in the spool.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd zelvo) || fail "no account zelvo"
check "account zelvo: uid $uid is not a system uid" [ "$uid" -lt 1000 ]
check "account zelvo: home $home" [ "$home" = "$spool" ]
check "account zelvo: shell $shell" [ "$shell" = /usr/sbin/nologin ]
check "account zelvo: primary group $gid is not zelvo" [ "$(getent group zelvo | cut -d: -f3)" = "$gid" ]
# Directories and the conffile with the modes of ADMIN.md.
for dir in "$spool" "$quarantine"; do
  check "$dir is $(mode_of "$dir" 2>&1), not zelvo:zelvo 750" [ "$(mode_of "$dir")" = "zelvo:zelvo 750" ]
done
check "$conf is $(mode_of "$conf"), not root:zelvo 640" [ "$(mode_of "$conf")" = "root:zelvo 640" ]
check "the conffile differs from the sample in /usr/share/zelvo" cmp -s "$conf" /usr/share/zelvo/zelvo_smf.conf
check "the conffile does not name the account" grep -qx 'FilterAccount = zelvo' "$conf"
check "the conffile does not name the installed templates" \
  grep -qx 'SenderTemplate = /usr/share/zelvo/templates/virus_sender.tmpl' "$conf"
check "the conffile names a daemon" eval '! grep -q "^Address" "$conf"'
# The unit: enabled, not started, and the installation said why.
check "zelvo-smf.service is not enabled" \
  [ "$(readlink /etc/systemd/system/multi-user.target.wants/zelvo-smf.service)" = /lib/systemd/system/zelvo-smf.service ]
check "the installation did not say that the filter waits for a daemon" \
  grep -q "zelvo-smf not started: $conf names no scanning daemon" "$work/install.log"
condition=$(sed -n 's/^ExecCondition=//p' /lib/systemd/system/zelvo-smf.service.d/*.conf 2>/dev/null || true)
check "the unit has no ExecCondition" [ -n "$condition" ]
if [ "$systemd" = yes ]; then
  check "zelvo-smf.service: $(systemctl is-enabled zelvo-smf.service)" systemctl -q is-enabled zelvo-smf.service
  systemctl start zelvo-smf.service || true   # skipped by its condition
  check "zelvo-smf.service runs without a daemon in its configuration" eval '! systemctl -q is-active zelvo-smf.service'
  wait_for "the journal's line on the skipped start" \
    eval 'journalctl -q -u zelvo-smf.service --no-pager | grep -q "zelvo-smf not started: $conf names no scanning daemon; set Address in \[DaemonCommunication\]"'
  check "zelvoq-purge.timer is $(systemctl is-enabled zelvoq-purge.timer 2>&1), not disabled" \
    [ "$(systemctl is-enabled zelvoq-purge.timer 2>&1)" = disabled ]
  check "zelvoq-purge.timer is active" eval '! systemctl -q is-active zelvoq-purge.timer'
  # The sandbox: at most the exposure that the administrator's guide states.
  stated=$(zcat /usr/share/doc/zelvo-smf/ADMIN.md.gz | tr '\n' ' ' |
           sed -n 's/.*exposure level of at most \([0-9][0-9.]*\).*/\1/p')
  check "ADMIN.md states no exposure level of the unit" [ -n "$stated" ]
  exposure=$(systemd-analyze security --no-pager zelvo-smf.service 2>&1 |
             sed -n 's/.*Overall exposure level for zelvo-smf.service: \([0-9.]*\).*/\1/p')
  check "systemd-analyze security zelvo-smf.service: ${exposure:-no exposure level}, ADMIN.md states at most $stated" \
    awk -v a="${exposure:-99}" -v b="$stated" 'BEGIN { exit !(a + 0 <= b + 0) }'
  say "systemd-analyze security zelvo-smf.service: exposure $exposure (ADMIN.md: at most $stated)"
else
  # Without systemd: the condition as systemd would run it.
  out=$($condition 2>&1) && fail "the ExecCondition passes without a daemon in the configuration"
  check "the ExecCondition says: $out" grep -q "names no scanning daemon" <<<"$out"
  check "the installed filter runs" eval '[ -z "$(running /usr/sbin/zelvo-smf)" ]'
fi

# ---------------------------------------------------------------- 3. daemon, check, filter

say "installing zvrefd"
apt_get install --no-install-recommends "$(deb zvrefd)"
if [ "$systemd" = yes ]; then
  wait_for "zvrefd.service" systemctl -q is-active zvrefd.service
else
  # As its unit runs it: under the account zelvo, socket in /run/zvrefd.
  install -d -o zelvo -g zelvo -m 0750 /run/zvrefd
  setpriv --reuid=zelvo --regid=zelvo --init-groups \
    /usr/sbin/zvrefd --serve-dir "$spool" "local:$refd_socket" >"$work/zvrefd.out" 2>"$work/zvrefd.log" </dev/null &
  refd_pid=$!
  echo "pid $refd_pid" >>"$state"
  wait_for "zvrefd's ready line" grep -qx ready "$work/zvrefd.out"
fi
check "no socket $refd_socket" [ -S "$refd_socket" ]
# Both units as installed, with the drop-in, as systemd reads them.
if command -v systemd-analyze >/dev/null; then
  out=$(cd "$work" && systemd-analyze verify --man=no zelvo-smf.service zvrefd.service 2>&1) || true
  check "systemd-analyze verify: $out" [ -z "$out" ]
fi

# The installed client against the installed daemon: exit status 1 for a virus, 0 when clean.
printf 'X-ZV-Test: virus Test.Packages.A\n' >"$work/infected.txt"
echo "nothing to see" >"$work/clean.txt"
status=0
/usr/bin/zelvodc -u "$refd_socket" -rv -f "$work/infected.txt" >"$work/zelvodc.out" 2>&1 || status=$?
check "zelvodc on the infected file: status $status, $(cat "$work/zelvodc.out")" \
  eval '[ $status = 1 ] && grep -qx Test.Packages.A "$work/zelvodc.out"'
status=0
/usr/bin/zelvodc -u "$refd_socket" -f "$work/clean.txt" >"$work/zelvodc.out" 2>&1 || status=$?
check "zelvodc on the clean file: status $status, $(cat "$work/zelvodc.out")" [ $status = 0 ]

# The local changes of the conffile: the daemon, and a mailer that keeps what the check
# submits. No notification about the infected message (the mailer would not be reachable
# from the unit's private /tmp).
install -d -o zelvo -g zelvo -m 0755 "$work/mail"
cat >"$work/mailer" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >"$work/mail/args.\$\$"
cat >"$work/mail/message.\$\$"
EOF
chmod 755 "$work/mailer"
# set_conf SECTION KEY VALUE...: sets each key of the configuration in its section.
set_conf() {
  python3 - "$conf" "$@" <<'EOF'
import re, sys
path, args = sys.argv[1], sys.argv[2:]
text = open(path).read()
def set_key(text, section, key, value):
    start = text.index(f"[{section}]\n") + len(section) + 3
    end = text.find("\n[", start)
    end = len(text) if end < 0 else end + 1
    body, n = re.subn(rf"^{key} = .*$", f"{key} = {value}", text[start:end], count=1, flags=re.M)
    if not n:
        body = f"{key} = {value}\n" + body
    return text[:start] + body + text[end:]
for i in range(0, len(args), 3):
    text = set_key(text, *args[i:i + 3])
open(path, "w").write(text)
EOF
}
set_conf DaemonCommunication Address "local:$refd_socket" Mailer Sendmail "$work/mailer" \
         VirusNotifications SenderNotify no VirusNotifications AdminNotify no
echo "# changed on this host" >>"$conf"
cp "$conf" "$work/conf.local"
check "the changed conffile is $(mode_of "$conf")" [ "$(mode_of "$conf")" = "root:zelvo 640" ]

say "zelvo-smf --check_only --check_user=zelvo"
if ! /usr/sbin/zelvo-smf --check_only --check_user=zelvo </dev/null >"$work/check.out" 2>"$work/check.log"; then
  cat "$work/check.log" >&2
  fail "zelvo-smf --check_only --check_user=zelvo"
fi
for line in "zvlib: check_conf: quarantine test - passed" "zvlib: check_conf: mail submit test - possible passed"; do
  check "the check did not log: $line" grep -qxF "$line" "$work/check.log"
done
check "the check logged a failure or an unknown key" eval '! grep -qE "unknown variable|unknown section|obsolete|failed" "$work/check.log"'
wait_for "the check's test message" eval 'grep -qx "Subject: Test Zelvo Mail Filter" "$work"/mail/message.* 2>/dev/null'
check "the check left files in the spool or the quarantine" \
  eval '[ -z "$(ls -A "$quarantine")" ] && [ -z "$(find "$spool" -type f ! -path "$quarantine/*")" ]'

start_filter() {
  if [ "$systemd" = yes ]; then
    systemctl start zelvo-smf.service || fail "systemctl start zelvo-smf"
    wait_for "zelvo-smf.service" systemctl -q is-active zelvo-smf.service
  else
    # The unit's command line, umask and runtime directory.
    local exec_start
    exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/zelvo-smf.service)
    $condition || fail "the ExecCondition fails with a daemon in the configuration"
    install -d -o zelvo -g zelvo -m 0750 /run/zelvo
    # shellcheck disable=SC2086
    (umask 0007 && exec $exec_start) </dev/null >"$work/filter.out" 2>&1 &
    filter_pid=$!
    echo "pid $filter_pid" >>"$state"
  fi
  wait_for "the milter socket $milter_socket" test -S "$milter_socket"
}
stop_filter() {
  if [ "$systemd" = yes ]; then
    systemctl stop zelvo-smf.service
  else
    stop_pid "$filter_pid"
    wait "$filter_pid" || fail "the filter ended with status $? (see $work/filter.out)"
    filter_pid=""
    rm -rf /run/zelvo
  fi
}
filter_main_pid() {
  if [ "$systemd" = yes ]; then systemctl show -P MainPID zelvo-smf.service; else echo "$filter_pid"; fi
}
send() {  # send QUEUE_ID BODY EXPECTED_ACTION
  PYTHONPATH="$src/tests/support/py" python3 - "$milter_socket" "$@" <<'EOF'
import sys
import milter_client
path, queue_id, body, expected = sys.argv[1:]
with milter_client.open_session(path) as c:
    stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"],
                                  [("From", "alice@example.org"), ("Subject", queue_id)],
                                  body.encode().replace(b"\n", b"\r\n"), queue_id=queue_id)
    c.quit()
if (stage, reply.action) != ("eom", expected):
    sys.exit(f"message {queue_id}: {stage} {reply.action}, expected eom {expected}")
EOF
}

say "starting the filter ($( [ "$systemd" = yes ] && echo systemd || echo foreground))"
start_filter
pid=$(filter_main_pid)
check "the filter runs as $(ps -o user= -p "$pid"), not zelvo" [ "$(ps -o user= -p "$pid" | tr -d ' ')" = zelvo ]
check "the milter socket is $(mode_of "$milter_socket")" [ "$(stat -c '%U %A' "$milter_socket")" = "zelvo srwxrwx---" ]
check "the socket's directory is $(mode_of /run/zelvo), not zelvo:zelvo 750 (sendmail refuses a group-writable one)" \
  [ "$(mode_of /run/zelvo)" = "zelvo:zelvo 750" ]
send PKGCLEAN1 $'Hello Bob,\nnothing to see here.\n' accept || fail "the clean message"
send PKGVIRUS1 $'X-ZV-Test: virus Test.Packages.A\n' discard || fail "the infected message"
quarantined=$(ls "$quarantine" | grep -v '[.]meta$' || true)
check "the quarantine holds: ${quarantined:-nothing}" [ "$(wc -w <<<"$quarantined")" = 1 ]
check "the metadata beside it is $(mode_of "$quarantine/$quarantined.meta")" \
  [ "$(mode_of "$quarantine/$quarantined.meta")" = "zelvo:zelvo 600" ]
check "zelvoq does not list the quarantined message" \
  eval '/usr/sbin/zelvoq list --virus Test.Packages.A | grep -qF "$quarantined"'
check "the purge timer of zelvoq is enabled" [ ! -e /etc/systemd/system/timers.target.wants/zelvoq-purge.timer ]
check "the quarantined message is $(mode_of "$quarantine/$quarantined")" \
  [ "$(mode_of "$quarantine/$quarantined")" = "zelvo:zelvo 600" ]
check "the quarantined file is not the infected message" grep -q "Test.Packages.A" "$quarantine/$quarantined"
check "the spool keeps files" eval '[ -z "$(find "$spool" -type f ! -path "$quarantine/*")" ]'

# smtp_send SUBJECT BODY: one message over SMTP to the system's sendmail on loopback, for
# root; fails unless sendmail accepts it at the end of the data.
smtp_send() {
  python3 - "$@" <<'EOF'
import smtplib, sys, time
subject, body = sys.argv[1:]
message = (f"From: postmaster@mta.example.test\r\nTo: root@localhost\r\nSubject: {subject}\r\n\r\n"
           + body.replace("\n", "\r\n"))
deadline = time.monotonic() + 60  # sendmail may still be starting up
while True:
    try:
        with smtplib.SMTP("127.0.0.1", 25, timeout=60) as smtp:
            smtp.sendmail("postmaster@mta.example.test", ["root@localhost"], message)
        break
    except (ConnectionRefusedError, smtplib.SMTPServerDisconnected):
        if time.monotonic() > deadline:
            raise
        time.sleep(0.2)
EOF
}
delivered() { grep -qx "Subject: $1" /var/mail/root 2>/dev/null; }

if [ "$mode" = inside ]; then
  # The system's sendmail with the filter attached by the line README.Debian gives,
  # before the MAILER lines of sendmail.mc.
  say "attaching the system's sendmail to the filter as README.Debian says"
  milter_line=$(zcat -f /usr/share/doc/zelvo-smf/README.Debian* | sed -n 's/^ *\(INPUT_MAIL_FILTER(.*\)$/\1/p')
  check "README.Debian gives no INPUT_MAIL_FILTER line" [ -n "$milter_line" ]
  awk -v line="$milter_line" '!done && /^MAILER/ { print line; done = 1 } { print }' \
    /etc/mail/sendmail.mc >"$work/sendmail.mc"
  cat "$work/sendmail.mc" >/etc/mail/sendmail.mc
  # sendmailconfig asks before each step: yes to all (yes ends on the closed pipe).
  { yes || true; } | sendmailconfig >"$work/sendmailconfig.log" 2>&1 ||
    { cat "$work/sendmailconfig.log" >&2; fail "sendmailconfig"; }
  systemctl restart sendmail.service || fail "systemctl restart sendmail"
  smtp_send PKGSMTP1 $'Hello root,\nthrough sendmail and the filter.\n' || fail "the clean message through sendmail"
  wait_for "the clean message in root's mailbox" delivered PKGSMTP1
  eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
  smtp_send PKGSMTP2 "$eicar"$'\n' || fail "EICAR through sendmail"
  wait_for "EICAR in the quarantine" \
    eval '[ "$(ls "$quarantine" | grep -vc "[.]meta$")" = 2 ] && grep -lqF -- "$eicar" "$quarantine"/*'
  check "EICAR was delivered" eval '! delivered PKGSMTP2'
fi

if [ "$systemd" = yes ]; then
  # A reload puts a changed action in force in the running filter.
  say "systemctl reload zelvo-smf (Infected = reject)"
  reloaded="reload: $conf is in force for new messages"
  # shellcheck disable=SC2034  # compared in the wait below
  reloads=$(journalctl -q -u zelvo-smf.service --no-pager | grep -cF "$reloaded" || true)
  pid_before=$(filter_main_pid)
  set_conf Actions Infected reject
  systemctl reload zelvo-smf.service || fail "systemctl reload zelvo-smf"
  wait_for "the journal's line on the reload" \
    eval '[ "$(journalctl -q -u zelvo-smf.service --no-pager | grep -cF "$reloaded")" -gt "$reloads" ]'
  check "the reload started a new filter: main pid $(filter_main_pid), was $pid_before" \
    [ "$(filter_main_pid)" = "$pid_before" ]
  send PKGVIRUS2 $'X-ZV-Test: virus Test.Packages.A\n' reject || fail "the infected message after the reload"
  cp "$conf" "$work/conf.local"
fi

# ---------------------------------------------------------------- 4. upgrade

new_version="$version+pkgtest1"
say "upgrading to $new_version (the same packages, the conffile changed)"
for p in "${packages[@]}"; do
  tree="$work/repack-$p"
  dpkg-deb -R "$(deb "$p")" "$tree"
  sed -i "s/^Version: .*/Version: $new_version/" "$tree/DEBIAN/control"
  if [ "$p" = zelvo-smf ]; then
    echo "# a line new in $new_version" >>"$tree$conf"
    cp "$tree$conf" "$work/conf.new"
  fi
  dpkg-deb -b --root-owner-group "$tree" "$(deb "$p" "$new_version")" >/dev/null
done
uid_before=$(id -u zelvo)
# shellcheck disable=SC2034  # compared after the upgrade (systemd restarts the filter)
pid_before=$(filter_main_pid)
[ "$systemd" = yes ] || stop_filter
apt_get install --no-install-recommends -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
  "$(deb zelvo-smf "$new_version")" "$(deb zelvodc "$new_version")" "$(deb zvrefd "$new_version")"
for p in "${packages[@]}"; do
  check "$p is at $(dpkg-query -W -f='${Version}' "$p")" [ "$(dpkg-query -W -f='${Version} ${db:Status-Status}' "$p")" = "$new_version installed" ]
done
check "the upgrade replaced the changed conffile" cmp -s "$conf" "$work/conf.local"
check "the new conffile is not beside it" cmp -s "$conf.dpkg-dist" "$work/conf.new"
check "the conffile is $(mode_of "$conf") after the upgrade" [ "$(mode_of "$conf")" = "root:zelvo 640" ]
check "the account changed its uid" [ "$(id -u zelvo)" = "$uid_before" ]
check "the quarantine lost its message" [ -f "$quarantine/$quarantined" ]
for dir in "$spool" "$quarantine"; do
  check "$dir is $(mode_of "$dir") after the upgrade" [ "$(mode_of "$dir")" = "zelvo:zelvo 750" ]
done
if [ "$systemd" = yes ]; then
  wait_for "the filter restarted by the upgrade" \
    eval 'systemctl -q is-active zelvo-smf.service && [ "$(filter_main_pid)" != "$pid_before" ] && [ -S "$milter_socket" ]'
else
  start_filter
fi
send PKGCLEAN2 $'Hello again,\nafter the upgrade.\n' accept || fail "the clean message after the upgrade"

# ---------------------------------------------------------------- 5. remove and purge

say "removing the packages"
if [ "$systemd" = no ]; then
  # Nothing stops what the test started: its prerm acts through systemd only.
  stop_filter
  stop_pid "$refd_pid"
  wait "$refd_pid" || fail "zvrefd ended with status $?"
  refd_pid=""
  rm -rf /run/zvrefd
fi
# The file lists, for the check after the purge: everything but directories others share.
for p in "${packages[@]}"; do
  dpkg -L "$p" | while read -r path; do [ -d "$path" ] || echo "$path"; done
done >"$work/files"
apt_get remove "${packages[@]}"
# The ones with a purge of their own wait for it; zelvodc has nothing to purge.
for p in zelvo-smf zvrefd; do
  check "$p is $(status_of "$p") after the removal" [ "$(status_of "$p")" = config-files ]
done
check "zelvodc is $(status_of zelvodc) after the removal" [ "$(status_of zelvodc)" = not-installed ]
check "the programs are still there" eval '[ ! -e /usr/sbin/zelvo-smf ] && [ ! -e /usr/sbin/zvrefd ] && [ ! -e /usr/bin/zelvodc ] && [ ! -e /usr/sbin/zelvoq ]'
check "the removal took the configuration" cmp -s "$conf" "$work/conf.local"
check "the removal took the account" eval 'getent passwd zelvo >/dev/null'
check "the removal took the quarantine" [ -f "$quarantine/$quarantined" ]
if [ "$systemd" = yes ]; then
  check "a service still runs" eval '! systemctl -q is-active zelvo-smf.service zvrefd.service'
fi

# remove_account: the commands README.Debian gives for removing the account after a purge.
remove_account() {
  local commands
  commands=$(zcat -f "$work/README.Debian" | sed -n 's/^ *\(del\(user\|group\) --system zelvo\)$/\1/p')
  check "README.Debian does not say how to remove the account" [ "$(wc -l <<<"$commands")" = 2 ]
  local command
  while read -r command; do
    # shellcheck disable=SC2086  # the words of the command README.Debian gives
    $command >"$work/deluser.log" 2>&1 || { cat "$work/deluser.log" >&2; fail "$command"; }
  done <<<"$commands"
  check "the account zelvo is left after: $commands" \
    eval '! getent passwd zelvo >/dev/null && ! getent group zelvo >/dev/null'
}

say "purging zelvo-smf (zvrefd only removed)"
apt_get purge zelvo-smf
check "the purge left the spool" [ ! -e "$spool" ]
check "the purge left /etc/zelvo" [ ! -e /etc/zelvo ]
check "the purge of zelvo-smf took the account zelvo" eval 'getent passwd zelvo >/dev/null'
say "purging zvrefd"
apt_get purge zvrefd

for p in "${packages[@]}"; do
  check "$p is $(status_of "$p") after the purge" [ "$(status_of "$p")" = not-installed ]
done
leftover=$(while read -r path; do if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi; done <"$work/files")
check "files of the packages are left: $leftover" [ -z "$leftover" ]
for path in /etc/zelvo "$spool" /run/zelvo /run/zvrefd /usr/share/zelvo /usr/libexec/zelvo-smf \
            /lib/systemd/system/zelvo-smf.service.d /usr/share/doc/zelvo-smf; do
  check "$path is left" [ ! -e "$path" ]
done
# The system account stays (README.Debian), until the administrator removes it as it says.
check "the purge took the system account zelvo" eval 'getent passwd zelvo >/dev/null && getent group zelvo >/dev/null'
remove_account

# zvrefd on a host without the filter makes the account its unit runs under, and takes it
# away again.
say "installing and purging zvrefd alone"
apt_get install --no-install-recommends "$(deb zvrefd)"
check "zvrefd alone made no account zelvo" eval 'getent passwd zelvo >/dev/null'
check "zvrefd alone made the filter's spool" [ ! -e "$spool" ]
if [ "$systemd" = yes ]; then
  wait_for "zvrefd.service (alone)" systemctl -q is-active zvrefd.service
fi
apt_get purge zvrefd
check "the purge of zvrefd alone took the account zelvo" eval 'getent passwd zelvo >/dev/null'
remove_account
snapshot "$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/snapshot.diff"; then
  cat "$work/snapshot.diff" >&2
  fail "the machine differs from before the installation (above)"
fi
rm -f "$state"
say "passed ($( [ "$mode" = host ] && echo "built, linted, " )installed, checked, filtered, $( [ "$systemd" = yes ] && echo "reloaded, " )upgraded, removed and purged)"
