#!/usr/bin/env bash
# Runs scripts/demo four times against one build folder: both variants as they are (exit 0, and the
# "OK" line last), and both with kst given a name for the service that does not resolve (exit 1,
# and one line last that says what did not happen and why). The name has an empty label, so the
# system's resolver refuses it without asking a name server.
#
#   bash tests/scripts/demo_test.sh <build folder>
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failures=0

# expect <exit status> <last line> <variant or ""> [VAR=value...]
expect() {
  local want_status=$1 want_line=$2 variant=$3
  shift 3
  local status=0
  env BUILD_DIR="$build" "$@" bash "$root/scripts/demo" $variant >"$out" 2>&1 || status=$?
  local last verdicts
  last=$(tail -n 1 "$out")
  verdicts=$(grep -c '^== demo \(OK\|FAILED\)' "$out")
  if [ "$status" -ne "$want_status" ] || [ "$last" != "$want_line" ] || [ "$verdicts" -ne 1 ]; then
    echo "FAIL: scripts/demo ${variant:-(default)} $*: exit status $status (want $want_status)," \
      "$verdicts verdict lines (want 1), last line:"
    echo "  got:  $last"
    echo "  want: $want_line"
    echo "---- its output"
    cat "$out"
    echo "----"
    failures=$((failures + 1))
  else
    echo "ok: scripts/demo ${variant:-(default)} $*: exit status $status, $last"
  fi
}

# The sign-in chain takes about 2 s on a loaded machine, sanitizer builds too, most of it paced by
# kst's 100 ms passes: a 10 s game leaves a wide margin. Where kst never reaches the service, the
# game's length does not matter.
unresolvable=kst-demo..invalid
expect 0 "== demo OK: the service received the presence update and kst ended with 0 when the game exited" \
  "" GAME_SECONDS=10
expect 0 "== demo OK: the service ended the sign-in with a fatal status, kst stopped at once with 0 and the game ran on" \
  fatal GAME_SECONDS=10
expect 1 "== demo FAILED: the service never received the presence update: kst never reached the service, as $unresolvable does not resolve on this machine" \
  "" DEMO_LOGIN_ADDRESS=$unresolvable GAME_SECONDS=2
expect 1 "== demo FAILED: kst did not end on the fatal status (its log has no \"Fatal HYV error\" line): kst never reached the service, as $unresolvable does not resolve on this machine" \
  fatal DEMO_LOGIN_ADDRESS=$unresolvable GAME_SECONDS=2
[ "$failures" -eq 0 ]
