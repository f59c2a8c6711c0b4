#!/usr/bin/env bash
# A private D-Bus system bus and an Avahi daemon that speaks mDNS on the
# loopback interface only, for the DNS-SD tests.
#
#   avahi-test.sh start DIR         bus and daemon (nothing when both run)
#   avahi-test.sh stop DIR          both, by the process ids recorded in DIR
#   avahi-test.sh stop-daemon DIR   the daemon only (the bus stays)
#   avahi-test.sh start-daemon DIR  the daemon again
#
# Clients reach the bus at unix:path=DIR/bus.sock (DBUS_SYSTEM_BUS_ADDRESS),
# so a system bus or an Avahi daemon that the machine runs itself is never
# touched. The daemon keeps its pid file in /run/avahi-daemon whatever it is
# told; it gets a private mount namespace with its own empty /run/avahi-daemon
# there, so that a daemon the machine runs (Debian's package starts one where
# it can) neither blocks ours nor loses its pid file to it.
#
# Where mount namespaces are not allowed (a default Docker container), every
# daemon shares the machine's /run/avahi-daemon, so only one can run at a
# time: each fixture then holds a lock on the machine from its start to its
# stop, and a second one (another build tree's tests) waits for the first.
# QUORVEL_AVAHI_SHARED=1 takes that way even where namespaces work.
set -euo pipefail

cmd=${1:?usage: avahi-test.sh start|stop|stop-daemon|start-daemon DIR}
dir=${2:?usage: avahi-test.sh start|stop|stop-daemon|start-daemon DIR}

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

private_run() {
    [ "${QUORVEL_AVAHI_SHARED:-0}" != 1 ] && unshare --mount --propagation private true 2>/dev/null
}

# The lock is held by a process of its own (recorded in DIR/lock.pid), so
# that it lasts from this start to the stop, which is another run of this
# script.
lock_shared() {
    alive "$dir/lock.pid" && return 0
    # A test that runs a second fixture while its tree's own is stopped.
    if [ -n "${QUORVEL_AVAHI_LOCK_HOLDER:-}" ] && alive "$QUORVEL_AVAHI_LOCK_HOLDER"; then return 0; fi
    mkdir -p /run/avahi-daemon
    rm -f "$dir/lock.pid"
    setsid flock -x -w "${QUORVEL_AVAHI_LOCK_WAIT:-900}" /run/avahi-daemon/quorvel-test.lock \
        sh -c "echo \$\$ >'$dir/lock.pid.new' && mv '$dir/lock.pid.new' '$dir/lock.pid' && exec sleep 2147483647" \
        </dev/null >/dev/null 2>&1 &
    local holder=$!
    while [ ! -f "$dir/lock.pid" ]; do
        if ! kill -0 "$holder" 2>/dev/null; then
            echo "avahi-test: another Avahi daemon of the tests kept /run/avahi-daemon too long" >&2
            return 1
        fi
        sleep 0.1
    done
}

# stop_pid FILE: ends the process and waits until it is gone.
stop_pid() {
    local file=$1 pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    rm -f "$file"
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
}

start_bus() {
    alive "$dir/bus.pid" && return 0
    rm -f "$dir/bus.sock"
    cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
EOF
    # Its own log: an inherited stderr would keep the caller's pipe open.
    dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid >"$dir/bus.pid" 2>>"$dir/bus.log" </dev/null
    for _ in $(seq 100); do
        [ -S "$dir/bus.sock" ] && return 0
        sleep 0.05
    done
    echo "avahi-test: the private bus did not come up" >&2
    return 1
}

start_daemon() {
    alive "$dir/avahi.pid" && return 0
    cat >"$dir/avahi.conf" <<EOF
[server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=10000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
# Else the host's ::1 goes out over IPv4 as well, and a lookup of the host
# gives either of its two addresses.
publish-aaaa-on-ipv4=no
[reflector]
[rlimits]
EOF
    : >"$dir/avahi.log"
    mkdir -p /run/avahi-daemon
    local daemon="avahi-daemon -f $dir/avahi.conf --no-rlimits --no-drop-root --no-chroot"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus.sock"
    if private_run; then
        setsid unshare --mount --propagation private \
            sh -c "mount -t tmpfs -o size=1m,mode=0755 avahi-test /run/avahi-daemon && exec $daemon" \
            </dev/null >>"$dir/avahi.log" 2>&1 &
    else
        # Without mount namespaces (a container that forbids them) the
        # daemon shares the machine's pid file: it starts only when no
        # other daemon runs, which the lock taken at the start sees to for
        # the daemons of these tests.
        echo "avahi-test: no private mount namespace; sharing /run/avahi-daemon" >>"$dir/avahi.log"
        setsid $daemon </dev/null >>"$dir/avahi.log" 2>&1 &
    fi
    echo $! >"$dir/avahi.pid"
    for _ in $(seq 200); do
        grep -q "Server startup complete" "$dir/avahi.log" && return 0
        if ! alive "$dir/avahi.pid"; then break; fi
        sleep 0.05
    done
    echo "avahi-test: avahi-daemon did not start:" >&2
    cat "$dir/avahi.log" >&2
    return 1
}

case $cmd in
    start)
        mkdir -p "$dir"
        private_run || lock_shared
        start_bus
        start_daemon
        ;;
    start-daemon)
        start_daemon
        ;;
    stop-daemon)
        stop_pid "$dir/avahi.pid"
        ;;
    stop)
        stop_pid "$dir/avahi.pid"
        stop_pid "$dir/bus.pid"
        rm -f "$dir/bus.sock"
        stop_pid "$dir/lock.pid"
        ;;
    *)
        echo "usage: avahi-test.sh start|stop|stop-daemon|start-daemon DIR" >&2
        exit 2
        ;;
esac
