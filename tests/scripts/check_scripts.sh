#!/usr/bin/env bash
# How the README's commands behave before they install or build anything.
# Usage: check_scripts.sh CASE    (CASE is one of the functions below)
#
# Each case runs a script of tools/ with a PATH whose apt-get, apt, cmake,
# sudo, su and dpkg-query are shims: every call is written to a log, and the
# case checks the log (what would have been installed or built), the messages
# and the exit status. Cases that need a user who is not root drop to
# "nobody" when run as root; status 77 skips a case that cannot run here.
set -uo pipefail

case_name=${1:?case}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/poverka-scripts.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
# The scripts run from a copy in the scratch folder: the clone may lie where
# the user the cases drop to cannot enter (root's home is 0700).
cp -R "$here/../../tools" "$scratch/tools"
chmod -R a+rX "$scratch/tools"
tools=$scratch/tools
calls=$scratch/calls.log
: >"$calls"
chmod 666 "$calls"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# shim NAME BEHAVIOUR: BEHAVIOUR is "fail" (status 1), "ok" (status 0),
# "none-installed" or "all-installed" (dpkg-query's answers).
shims=$scratch/shims
mkdir -p "$shims"
shim() {
  local name=$1 behaviour=$2
  {
    echo '#!/bin/sh'
    echo "name=$name behaviour=$behaviour calls='$calls'"
    cat <<'SHIM'
args=$(printf '%s ' "$@" | tr '\n' ' ')
printf '%s\n' "$name ${args% }" >>"$calls"
case $behaviour in
ok) exit 0 ;;
all-installed) echo "install ok installed"; exit 0 ;;
none-installed) echo "dpkg-query: no packages found matching $*" >&2; exit 1 ;;
*) exit 1 ;;
esac
SHIM
  } >"$shims/$name"
  chmod 755 "$shims/$name"
}
for tool in apt-get apt cmake ninja su; do shim "$tool" fail; done

# A PATH of the shims and the few plain tools the scripts use, so that a real
# sudo of this machine is out of reach.
plain=$scratch/plain
mkdir -p "$plain"
for tool in bash sh cat grep sed awk id env dirname basename nproc tr; do
  real=$(command -v "$tool") && ln -s "$real" "$plain/$tool"
done
path=$shims:$plain

# Runs "$@" as a user who is not root, with the shims' PATH and no display.
as_user() {
  local env=(env -i PATH="$path" HOME="$scratch" LANG=C.UTF-8)
  if [ "$(id -u)" != 0 ]; then
    "${env[@]}" "$@"
  elif command -v setpriv >/dev/null; then
    setpriv --reuid=65534 --regid=65534 --clear-groups "${env[@]}" "$@"
  else
    echo "SKIPPED: running as root and setpriv is missing" >&2
    exit 77
  fi
}

expect_no_call() {
  [ ! -s "$calls" ] || fail "$1 ran: $(tr '\n' ';' <"$calls")"
}

# No display, no sudo: the message and the command that works on a fresh
# machine, and nothing installed, configured or built first.
start_without_display() {
  shim sudo fail
  shim dpkg-query none-installed
  local out status=0
  out=$(as_user bash "$tools/start.sh" 2>&1) || status=$?
  [ "$status" = 1 ] || fail "exit status $status, not 1"
  grep -q 'no display' <<<"$out" || fail "no word of the missing display: $out"
  grep -qF 'tools/start.sh --xvfb' <<<"$out" || fail "no command for a virtual display: $out"
  expect_no_call "before the message, a package or build step"
}

# A user who is not root and has no sudo: the missing packages and the one
# command for root, exit status 1 (not 127: no "command not found").
deps_without_sudo() {
  shim dpkg-query none-installed
  local out status=0
  out=$(as_user bash "$tools/deps.sh" build 2>&1) || status=$?
  [ "$status" = 1 ] || fail "exit status $status, not 1"
  for pkg in cmake g++ qt6-base-dev qt6-translations-l10n; do
    grep -qw -- "$pkg" <<<"$out" || fail "$pkg is not named: $out"
  done
  grep -q "su -c 'apt-get update && apt-get install -y --no-install-recommends cmake " <<<"$out" ||
    fail "no su -c command: $out"
  grep -v '^dpkg-query ' "$calls" | grep -q . && fail "installed or asked: $(grep -v '^dpkg-query ' "$calls")"
}

# Everything present: nothing installed, no sudo, no password, no output.
deps_all_present() {
  shim sudo fail
  shim dpkg-query all-installed
  local out status=0
  out=$(as_user bash "$tools/deps.sh" 2>&1) || status=$?
  [ "$status" = 0 ] || fail "exit status $status"
  [ -z "$out" ] || fail "said: $out"
  grep -v '^dpkg-query ' "$calls" | grep -q . && fail "installed or asked: $(grep -v '^dpkg-query ' "$calls")"
}

# A user who may use sudo: apt-get through sudo, only the missing set.
deps_with_sudo() {
  shim sudo ok
  shim dpkg-query none-installed
  local status=0
  as_user bash "$tools/deps.sh" build >/dev/null 2>&1 || status=$?
  [ "$status" = 0 ] || fail "exit status $status"
  local installs
  installs=$(grep -v '^dpkg-query ' "$calls")
  grep -qx 'sudo env DEBIAN_FRONTEND=noninteractive apt-get update' <<<"$installs" ||
    fail "no apt-get update through sudo: $installs"
  grep -q '^sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends cmake .*qt6-translations-l10n\( \|$\)' \
    <<<"$installs" || fail "no apt-get install of the build set through sudo: $installs"
  grep -q 'clang\|libgtest-dev' <<<"$installs" && fail "the test set came with the build set: $installs"
  grep -q '^apt-get' <<<"$installs" && fail "apt-get without sudo: $installs"
}

# The private print scheduler's stop ends only a cupsd: a pidfile whose
# process is something else (the number was reused) leaves that process alone.
cups_stop_spares_other_process() {
  local dir=$scratch/cups other
  mkdir -p "$dir"
  sleep 300 &
  other=$!
  echo "$other" >"$dir/cupsd.pid"
  bash "$tools/cups-env.sh" stop "$dir" || fail "stop failed"
  kill -0 "$other" 2>/dev/null || fail "stop killed process $other, which is no cupsd"
  [ ! -e "$dir/cupsd.pid" ] || fail "the stale pidfile was kept"
  kill "$other" 2>/dev/null
}

# As a user who is not root the print tests' scheduler cannot start: it says
# why, and exits 77, which CTest counts as skipped, not failed.
cups_start_not_root() {
  local out status=0
  mkdir -p "$scratch/cups" && chmod 777 "$scratch/cups"
  path=$path:$(dirname "$(command -v mkdir)")
  out=$(as_user bash "$tools/cups-env.sh" start "$scratch/cups" 2>&1) || status=$?
  [ "$status" = 77 ] || fail "exit status $status, not 77: $out"
  grep -q 'need root' <<<"$out" || fail "no reason given: $out"
}

# A folder only root may enter, as root's home is on Debian.
private=$scratch/private
make_private_folder() {
  [ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root, to drop to another user" >&2; exit 77; }
  mkdir -m 700 "$private"
}

# The cases that drop to another user pass from a clone in a folder that user
# cannot enter.
cases_from_private_folder() {
  local case out
  make_private_folder
  mkdir -p "$private/tests/scripts"
  cp "$here/check_scripts.sh" "$private/tests/scripts/"
  cp -R "$here/../../tools" "$private/tools"
  for case in start_without_display deps_without_sudo deps_all_present deps_with_sudo cups_start_not_root; do
    out=$(bash "$private/tests/scripts/check_scripts.sh" "$case" 2>&1) || fail "$case: $out"
  done
}

# The private print scheduler under a folder lp cannot enter still prints:
# its filters, which run as lp, read the job and write the printed PDF.
cups_prints_from_private_folder() {
  local dir
  make_private_folder
  for tool in cupsd lp; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing" >&2; exit 77; }
  done
  dir=$private/cups
  bash "$tools/cups-env.sh" start "$dir" >/dev/null || { fail "start failed"; return; }
  printf '%s\n' '%PDF-1.4' '1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj' \
    '2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj' \
    '3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> endobj' \
    'trailer << /Root 1 0 R >>' '%%EOF' >"$scratch/page.pdf"
  lp -h "$dir/cups.sock" -d PDF "$scratch/page.pdf" >/dev/null || fail "the job was not accepted"
  # The job ends either way: the printed file is written, or a filter fails.
  for _ in $(seq 1 300); do
    [ -s "$dir/out/print.pdf" ] && break
    grep -q 'filter errors' "$dir/log/error_log" 2>/dev/null && break
    sleep 0.1
  done
  [ -s "$dir/out/print.pdf" ] ||
    fail "nothing printed: $(grep -h '^E ' "$dir/log/error_log" 2>/dev/null | tr '\n' ';')"
  bash "$tools/cups-env.sh" stop "$dir" || fail "stop failed"
  rm -rf "$(readlink "$dir")"
}

case $case_name in
start_without_display | deps_without_sudo | deps_all_present | deps_with_sudo | \
  cups_stop_spares_other_process | cups_start_not_root | cases_from_private_folder | \
  cups_prints_from_private_folder) "$case_name" ;;
*) echo "unknown case $case_name" >&2; exit 2 ;;
esac
if ((failures)); then
  echo "$case_name: $failures check(s) failed" >&2
  exit 1
fi
echo "$case_name: passed"
