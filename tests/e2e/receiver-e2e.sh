#!/usr/bin/env bash
# The whole receiver program against the development sender, with every
# service a desktop gives it started here and stopped by process id: an X
# server with a window manager and a tray, a session bus, a sound server with
# a null sink, and the Avahi daemon of the discovery tests' fixture.
#
#   receiver-e2e.sh RECEIVER SENDER AVAHI_DIR SCENARIO
#
# The receiver runs in a UTS namespace of its own, so that it advertises a
# name of this run only; the sender browses for exactly that name.
set -euo pipefail

receiver_bin=${1:?receiver}
sender_bin=${2:?sender}
avahi_dir=${3:?avahi fixture folder}
scenario=${4:?scenario}
e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# GNOME Shell takes /run/systemd for a running systemd and then waits on a
# logind that a machine without systemd lacks: its scenarios run in a mount
# namespace of their own, where that folder is covered. So does the one that
# covers Qt's Wayland platform.
if [[ $scenario == gnome_* || $scenario == no_qt_wayland ]] && [ -z "${QUORVEL_E2E_OWN_MOUNTS:-}" ]; then
    if ! unshare --mount true 2>/dev/null; then
        echo "SKIP: $scenario needs a mount namespace, which is not allowed here" >&2
        exit 77
    fi
    QUORVEL_E2E_OWN_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

# mktemp names its own reason (a full disk, say) when it cannot make the folder.
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-e2e.XXXXXX") || { echo "FAIL: no folder for the test's files" >&2; exit 1; }
pids=()
receiver_pid=
netns=()  # network namespaces a scenario made
cleanup() {
    local pid ns
    [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null && sleep 0.3
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill "$pid" 2>/dev/null || true
    done
    sleep 0.2
    for pid in "${pids[@]}" $receiver_pid; do kill -9 "$pid" 2>/dev/null || true; done
    for ns in "${netns[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    if [ "${keep:-}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Whether the test's folder still takes a file; otherwise the reason, in
# the system's words. A full disk otherwise shows only later, as a line that
# some program could not write.
room_for_files() {
    local out
    if ! out=$({ head -c 1048576 /dev/zero >"$work/.room"; } 2>&1); then
        rm -f "$work/.room"
        echo "${out:-cannot write in $work}; $(df -Pk "$work" | awk 'NR == 2 {print $4 " KiB free on " $6}')"
        return 1
    fi
    rm -f "$work/.room"
}

fail() {
    local why
    if why=$(room_for_files); then
        echo "FAIL: $*" >&2
    else
        echo "FAIL: disk full ($why): $*" >&2
    fi
    grep -h -e "Schlüssel konnte nicht gespeichert werden" -e "nicht beschreibbar" \
        "${log:-}" "$work"/sender-*.out 2>/dev/null | sed 's/^/could not write: /' >&2 || true
    if declare -F shot >/dev/null; then shot "$work/failed.png" || true; else import -window root "$work/failed.png" 2>/dev/null || true; fi
    echo "--- receiver log" >&2; cat "$home/.local/state/Quorvel/Quorvel.log" >&2 2>/dev/null || true
    echo "--- receiver output" >&2; tail -20 "$work/receiver.out" >&2 2>/dev/null || true
    for f in "$work"/sender-*.out; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }; done
    keep=${KEEP:-}
    exit 1
}

# wait_for SECONDS COMMAND...: until the command succeeds. Each wait is
# named on the error output, so that a scenario cut off at the test's time
# limit shows where it stood.
wait_for() {
    local limit=$1; shift
    echo "[${SECONDS}s] $*" >&2
    local end=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.1
    done
}

home=$work/home
run=$work/run
mkdir -p "$home" "$run"
chmod 700 "$run"
if ! why=$(room_for_files); then
    echo "FAIL: disk full, no room for the test's files ($why)" >&2
    exit 1
fi
export HOME=$home XDG_RUNTIME_DIR=$run XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
export XDG_STATE_HOME=$home/.local/state
export LANGUAGE=de LANG=C.UTF-8 LC_ALL=C.UTF-8
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$avahi_dir/bus.sock"
export QT_QPA_PLATFORM=xcb
# In a sanitizer build, leaks are the unit tests' business: at the program's
# exit the OpenGL driver it loaded at run time leaves allocations that cannot
# even be named, and would fail every scenario that ends the receiver.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset WAYLAND_DISPLAY

# X clients with a bound: one waiting on a server that stopped answering
# would hold the whole scenario until the test's time limit.
xdotool() { timeout 20 xdotool "$@"; }
xwininfo() { timeout 20 xwininfo "$@"; }
import() { timeout 30 import "$@"; }

# The desktop a scenario runs on, by its name: …_bare on the bare X server
# (a session without a window manager), xfce_… with xfwm4, xfce4-panel and
# its notification daemon and PipeWire as the sound server, lxqt_… with
# openbox and lxqt-panel, kde_… with openbox and plasmashell, gnome_… in
# GNOME Shell on Wayland (gnome_tray with its AppIndicator extension as the
# tray), kwin_… in KWin on Wayland; everything else with openbox and
# trayer. Each has a
# session bus of its own and a sound server with a null sink: PipeWire where
# the sender's tone is listened for on Xfce, PulseAudio elsewhere (several
# PipeWire servers coming up at once on a loaded machine were seen to leave
# one's pulse side silent).
case $scenario in
    *_bare) desktop=bare ;;
    xfce_stream) desktop=xfce sound_server=pipewire ;;
    xfce_monitors) desktop=xfce screen_size=3840x1080 ;;
    xfce_*) desktop=xfce ;;
    lxqt_*) desktop=lxqt ;;
    kde_*) desktop=kde ;;
    gnome_tray) desktop=gnome gnome_tray=1 ;;
    gnome_*) desktop=gnome ;;
    kwin_*) desktop=kwin ;;
    *) desktop=openbox ;;
esac
source "$e2e_dir/desktops.sh"
start_session_bus
start_desktop "$desktop"
start_sound_server "${sound_server:-pulseaudio}"

name=e2e-$(basename "$work" | tr -dc 'a-zA-Z0-9' | tr 'A-Z' 'a-z')
# What the receiver and the senders are started under, and how the senders
# find the receiver; a scenario may put either into a network namespace.
receiver_in=()
sender_in=()
sender_to=(--browse "$name" --browse-timeout 15)
log=$home/.local/state/Quorvel/Quorvel.log

# Without UTS namespaces (a container that forbids them) the receiver keeps
# the machine's name; only one such run may then browse at a time.
if unshare --uts true 2>/dev/null; then
    # Run in a subshell or in the background: it replaces the shell it runs in.
    launch() { exec "${receiver_in[@]}" unshare --uts sh -c "hostname $name && exec \"\$0\"" "$receiver_bin"; }
else
    name=$({ sed -n 's/^PRETTY_HOSTNAME=//p' /etc/machine-info 2>/dev/null || true; } | tr -d '"' | head -1)
    [ -n "$name" ] || name=$(hostname)
    # Run in a subshell or in the background: it replaces the shell it runs in.
    launch() { exec "${receiver_in[@]}" "$receiver_bin"; }
fi

start_receiver() {
    launch >>"$work/receiver.out" 2>&1 &
    receiver_pid=$!
    wait_for 15 grep -q "Empfänger (ältere Macs) startet" "$log" 2>/dev/null || fail "the receiver did not start"
    wait_for 15 advertised || fail "the receiver is not advertised"
}

# The receiver's TXT record as avahi-browse sees it.
# Bounded: a resolver that never answers (a service going away while it is
# resolved) would otherwise hold the whole test until its time limit.
txt() { timeout 5 avahi-browse -rtp _qorvexlink._tcp 2>/dev/null | grep "^=" | grep ";$name;" | head -1; }
advertised() { [ -n "$(txt)" ]; }
busy_is() { txt | grep -q "\"busy=$1\""; }
disp_is() { txt | grep -q "\"disp=$1\""; }

# sender TAG ARGS...: a sender in the background, its output in sender-TAG.out.
sender() {
    local tag=$1; shift
    "${sender_in[@]}" "$sender_bin" "${sender_to[@]}" --trust-dir "$work/sender-$tag" --print-messages "$@" \
        >"$work/sender-$tag.out" 2>&1 </dev/null &
    echo $! >"$work/sender-$tag.pid"
}
sender_pid() { cat "$work/sender-$1.pid"; }
said() { grep -q -- "$2" "$work/sender-$1.out"; }
count() { grep -c -- "$2" "$work/sender-$1.out" || true; }
ended() { ! kill -0 "$(sender_pid "$1")" 2>/dev/null; }
logged() { grep -q -- "$1" "$log"; }

# The pairing panel's confirm button, clicked as a user would: the panel is
# the receiver's window that is as wide as the panel, the button the right
# one of the pair centred at its foot.
panel() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$receiver_pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$WIDTH" = 420 ] && { echo "$id"; return 0; }
    done
    return 1
}
confirm_in_panel() {
    local id
    wait_for 15 panel >/dev/null || fail "no pairing panel"
    id=$(panel)
    # The button becomes usable a second after the code appears.
    sleep 1.5
    # Where it is on the screen: xdotool gives the window manager's frame
    # offset instead for a reparented window.
    local info x y w h
    info=$(xwininfo -id "$id")
    x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    w=$(awk '/Width:/ {print $2}' <<<"$info")
    h=$(awk '/Height:/ {print $2}' <<<"$info")
    [ -n "${KEEP:-}" ] && { echo "panel at $x,$y ${w}x$h" >&2; import -window root "$work/panel.png" 2>/dev/null; }
    click_at $((x + w * 61 / 100)) $((y + h - 38))
}

# pair TAG ARGS...: a first sender that pairs and is shown.
pair() {
    local tag=$1; shift
    sender "$tag" --confirm --stream --codec h264 --size 640x360 --fps 30 "$@"
    wait_for 20 said "$tag" "Kopplungscode" || fail "$tag got no code"
    confirm_in_panel
    wait_for 20 said "$tag" '"accept"' || fail "$tag was not accepted"
}

source "$(dirname "${BASH_SOURCE[0]}")/receiver-e2e-scenarios.sh"
source "$e2e_dir/receiver-e2e-desktops.sh"
"scenario_$scenario"
# A sanitizer build's receiver reports its faults on its own output.
if grep -q -E 'ERROR: AddressSanitizer|runtime error:' "$work/receiver.out" 2>/dev/null; then
    fail "the receiver reported a sanitizer error"
fi
echo "PASS: $scenario"
