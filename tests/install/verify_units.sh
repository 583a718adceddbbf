#!/usr/bin/env bash
# Verifies the systemd units with systemd-analyze: installs the build given as $1 into a
# temporary prefix (so that the units name programs that exist there) and runs
# "systemd-analyze verify" on both installed units, with the installed manual pages on
# MANPATH so that their Documentation= lines are checked too. Skips, with a message,
# where systemd-analyze is not installed. Exits non-zero when the verification fails.
set -euo pipefail

build=${1:?usage: verify_units.sh BUILD_DIR}
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd units: not verified (systemd-analyze is not installed)"
  exit 0
fi

prefix=$(mktemp -d "${TMPDIR:-/tmp}/zv-units.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" ||
  { cat "$prefix/install.log"; exit 1; }

units=("$prefix/lib/systemd/system/zelvo-smf.service" "$prefix/lib/systemd/system/zvrefd.service"
       "$prefix/lib/systemd/system/zelvoq-purge.service" "$prefix/lib/systemd/system/zelvoq-purge.timer")
man_check=yes
command -v man >/dev/null 2>&1 || man_check=no
# Runs from the prefix: verify also loads unit files that lie in the working directory.
# A unit line it cannot use is only a warning to it (exit status 0), so any output fails.
status=0
output=$(cd "$prefix" && MANPATH="$prefix/share/man:" \
  systemd-analyze verify --man="$man_check" "${units[@]}" 2>&1) || status=$?
if [[ $status -ne 0 || -n $output ]]; then
  printf '%s\n' "$output" >&2
  echo "systemd units: systemd-analyze verify failed" >&2
  exit 1
fi
echo "systemd units: verified (zelvo-smf.service, zvrefd.service, zelvoq-purge.service and .timer)"
