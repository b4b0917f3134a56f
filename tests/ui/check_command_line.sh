#!/usr/bin/env bash
# The command line: --help and --version print to standard output and end
# with 0, without a display and without opening a window.
# Usage: check_command_line.sh PROGRAM VERSION
set -uo pipefail
exe=$1
version=$2
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failed=0
# option | a line standard output must hold
cases=(
  "--help|--export-fund <DIR>"
  "--help|--from <YYYY-MM-DD>"
  "--help|--to <YYYY-MM-DD>"
  "--help|--due"
  "--help|--version"
  "-h|--export-fund <DIR>"
  "--version|poverka $version"
  "-v|poverka $version"
)
for c in "${cases[@]}"; do
  option=${c%%|*} expected=${c#*|}
  # A UTF-8 locale, as on any desktop: in the plain C locale Qt 6.8 warns on
  # standard error that it switches to C.UTF-8.
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LC_ALL=C.UTF-8 timeout 20 "$exe" "$option" >"$out" 2>"$err"
  status=$?
  if [ "$status" -ne 0 ] || [ -s "$err" ] || ! grep -qF -- "$expected" "$out"; then
    echo "FAIL: poverka $option: status $status, expected \"$expected\" on stdout" >&2
    echo "  stdout: $(head -c 400 "$out")" >&2
    echo "  stderr: $(head -c 400 "$err")" >&2
    failed=1
  fi
done
exit "$failed"
