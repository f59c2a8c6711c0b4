#!/usr/bin/env bash
# receiver-e2e.sh on a full disk: it must say so at once, before it starts
# anything, rather than fail later on a line that a program could not write.
# The full disk is a small tmpfs, filled, in a mount namespace of its own.
#
#   disk-full-test.sh RECEIVER-E2E.SH RECEIVER SENDER AVAHI_DIR
set -uo pipefail
script=${1:?receiver-e2e.sh}
shift
if ! unshare -m true 2>/dev/null; then
    echo "mount namespaces are not allowed here: skipped"
    exit 77
fi
out=$(unshare -m bash -c '
    mnt=$(mktemp -d)
    mount -t tmpfs -o size=512k quorvel-full "$mnt" || exit 77
    mkdir "$mnt/tmp"
    head -c 4M /dev/zero >"$mnt/fill" 2>/dev/null
    TMPDIR=$mnt/tmp timeout 60 bash "$@"
    code=$?
    umount "$mnt"
    rmdir "$mnt"
    exit $code
' bash "$script" "$@" stream 2>&1)
code=$?
echo "$out"
[ $code = 77 ] && exit 77
if [ $code = 0 ]; then
    echo "FAIL: the scenario passed on a full disk"
    exit 1
fi
grep -q "^FAIL: disk full" <<<"$out" || { echo "FAIL: a full disk was not named"; exit 1; }
echo "PASS: a full disk is named"
