#!/usr/bin/env bash
# The Avahi fixture where mount namespaces are not allowed (simulated with
# QUORVEL_AVAHI_SHARED=1): two fixtures of two build trees that overlap both
# get their daemon, the second once the first has stopped, instead of the
# second daemon refusing to start because the first holds the machine's pid
# file.
#
#   avahi-shared-test.sh FIXTURE-SCRIPT
set -euo pipefail

script=${1:?usage: avahi-shared-test.sh FIXTURE-SCRIPT}
export QUORVEL_AVAHI_SHARED=1
work=$(mktemp -d)
first=$work/first
second=$work/second
cleanup() {
    bash "$script" stop "$first" || true
    bash "$script" stop "$second" || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "avahi-shared-test: $*" >&2
    exit 1
}
alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

bash "$script" start "$first" || fail "the first fixture did not start"
alive "$first/avahi.pid" || fail "the first daemon is not running"

(
    status=0
    bash "$script" start "$second" || status=$?
    echo "$status" >"$work/second.status"
) &
waiter=$!

# While the first runs, the second waits (a second daemon would refuse).
sleep 1
[ ! -f "$work/second.status" ] || fail "the second fixture did not wait: $(cat "$work/second.status")"
alive "$first/avahi.pid" || fail "the first daemon went away"

bash "$script" stop "$first"
wait "$waiter"
[ "$(cat "$work/second.status")" = 0 ] || fail "the second fixture did not start after the first stopped"
alive "$second/avahi.pid" || fail "the second daemon is not running"
grep -q "sharing /run/avahi-daemon" "$second/avahi.log" || fail "the second daemon did not share the machine's folder"
echo "avahi-shared-test: both fixtures had their daemon, one after the other"
