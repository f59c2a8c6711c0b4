# The desktops the whole-program scenarios run on, each started as its users
# get it and stopped by process id with the rest; sourced by receiver-e2e.sh.
# A desktop whose programs are not installed skips its scenario (77) with the
# reason.

skip() {
    echo "SKIP: $*" >&2
    exit 77
}

# needs PROGRAM…: each is installed, or the scenario is skipped.
needs() {
    local p
    for p in "$@"; do
        [ -x "$p" ] || command -v "$p" >/dev/null || skip "$p is not installed"
    done
}

# The bus on a path rather than an abstract socket, which would be out of
# reach of a receiver in a network namespace.
start_session_bus() {
    dbus-daemon --session --address="unix:path=$run/session-bus" --fork --print-address=6 --print-pid=7 \
        6>"$work/bus.address" 7>"$work/bus.pid" </dev/null
    pids+=($(cat "$work/bus.pid"))
    export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.address")
}

start_xvfb() {
    exec 5>"$work/display"
    Xvfb -displayfd 5 -screen 0 "${screen_size:-1920x1080}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -s "$work/display" || fail "no X server"
    export DISPLAY=:$(head -1 "$work/display")
}

wm_runs() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }

start_openbox() {
    openbox >"$work/openbox.log" 2>&1 &
    pids+=($!)
    wait_for 10 wm_runs || fail "no window manager"
}

# on_bus NAME: the session bus has an owner for NAME.
on_bus() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# Plasma's panel along the bottom of the screen is drawn (light, as its
# default theme has it).
plasma_panel_drawn() {
    import -window root "$work/plasma.png" 2>/dev/null &&
        [ "$(convert "$work/plasma.png" -crop 1920x30+0+1050 -colorspace Gray -format "%[fx:mean>0.5]" info:)" = 1 ]
}

kded_loads() {
    dbus-send --session --print-reply --reply-timeout=3000 --dest=org.kde.kded5 /kded org.kde.kded5.loadModule \
        "string:$1" 2>/dev/null |
        grep -q 'boolean true'
}

# A StatusNotifierItem host (a panel's tray) has registered with the watcher.
tray_host_runs() {
    dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
        string:IsStatusNotifierHostRegistered 2>/dev/null | grep -q 'boolean true'
}

# A panel with a notification area only, in the top right corner, so that
# xfce4-panel starts without asking how it should look.
xfce_panel_config() {
    local dir=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
    mkdir -p "$dir"
    cat >"$dir/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
XML
}

# lxqt-panel with its two trays (StatusNotifierItem and the older XEmbed one).
lxqt_panel_config() {
    mkdir -p "$XDG_CONFIG_HOME/lxqt"
    cat >"$XDG_CONFIG_HOME/lxqt/panel.conf" <<'CONF'
panels=panel1

[panel1]
plugins=taskbar,statusnotifier,tray
position=Top
desktop=0

[taskbar]
type=taskbar

[statusnotifier]
alignment=Right
type=statusnotifier

[tray]
alignment=Right
type=tray
CONF
}

# start_desktop KIND: bare, openbox, xfce, lxqt, kde, gnome or kwin.
start_desktop() {
    case $1 in
        bare) start_xvfb ;;
        openbox)
            start_xvfb
            start_openbox
            trayer --edge top --align right --widthtype pixel --width 100 --height 24 >"$work/trayer.log" 2>&1 &
            pids+=($!)
            ;;
        xfce)
            # What the session sets, and what the toolkit takes its ways from
            # (GTK's: Return presses a button).
            export XDG_CURRENT_DESKTOP=XFCE XDG_SESSION_TYPE=x11
            local notifyd=/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd
            needs xfwm4 xfce4-panel "$notifyd"
            start_xvfb
            xfce_panel_config
            xfwm4 --compositor=off >"$work/xfwm4.log" 2>&1 &
            pids+=($!)
            wait_for 10 wm_runs || fail "no xfwm4"
            xfce4-panel >"$work/panel.log" 2>&1 &
            pids+=($!)
            "$notifyd" >"$work/notifyd.log" 2>&1 &
            pids+=($!)
            wait_for 15 on_bus org.freedesktop.Notifications || fail "no xfce4-notifyd"
            wait_for 15 on_bus org.xfce.Panel || fail "no xfce4-panel"
            # xfconfd came up by D-Bus activation: a child of the bus, ended with it.
            ;;
        lxqt)
            export XDG_CURRENT_DESKTOP=LXQt XDG_SESSION_TYPE=x11
            needs lxqt-panel openbox
            start_xvfb
            lxqt_panel_config
            start_openbox
            lxqt-panel >"$work/panel.log" 2>&1 &
            pids+=($!)
            panel_pid=$!
            wait_for 15 on_bus org.kde.StatusNotifierWatcher || fail "no lxqt-panel"
            ;;
        kde)
            # Plasma's shell on X as a session starts it, with openbox in
            # place of KWin: the panel with its system tray.
            export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 XDG_SESSION_TYPE=x11
            needs plasmashell kded5 openbox
            start_xvfb
            start_openbox
            # Plasma's helpers come up by D-Bus activation and need the
            # display, which the bus started before did not know.
            dbus-update-activation-environment DISPLAY XDG_CURRENT_DESKTOP KDE_FULL_SESSION \
                KDE_SESSION_VERSION XDG_SESSION_TYPE || fail "the bus did not take the session's environment"
            kded5 >"$work/kded.log" 2>&1 &
            pids+=($!)
            plasmashell >"$work/plasmashell.log" 2>&1 &
            pids+=($!)
            # The session's start loads the tray's watcher into kded, which
            # is busy for a while as it comes up.
            wait_for 40 kded_loads statusnotifierwatcher || fail "no StatusNotifierWatcher in kded5"
            wait_for 30 tray_host_runs || fail "no system tray from plasmashell"
            wait_for 30 plasma_panel_drawn || fail "plasmashell drew no panel"
            # Its helpers came up by D-Bus activation: children of the bus, ended with it.
            ;;
        gnome) start_gnome_shell ;;
        kwin) start_kwin ;;
    esac
}

# GNOME Shell headless on Wayland with one virtual monitor, Xwayland beside
# it as a desktop session has it. Its X display and the cookie are set for
# the X scenarios; WAYLAND_DISPLAY only where a scenario asks for it.
start_gnome_shell() {
    needs gnome-shell Xwayland
    export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland
    if [ -d /run/systemd ]; then
        mount -t tmpfs tmpfs /run/systemd || skip "/run/systemd cannot be covered here"
    fi
    # The AppIndicator extension as Debian ships it, switched on where a
    # scenario asks for GNOME's tray.
    if [ -n "${gnome_tray:-}" ]; then
        local extension=ubuntu-appindicators@ubuntu.com
        [ -d "/usr/share/gnome-shell/extensions/$extension" ] || skip "gnome-shell-extension-appindicator is not installed"
        # Without dconf the setting would land in memory, unseen by the Shell.
        needs gsettings /usr/libexec/dconf-service
        gsettings set org.gnome.shell enabled-extensions "['$extension']" || fail "the extension was not switched on"
    fi
    env -u DISPLAY -u WAYLAND_DISPLAY gnome-shell --headless --wayland --wayland-display=wayland-1 \
        --virtual-monitor 1920x1080 >"$work/gnome-shell.log" 2>&1 &
    pids+=($!)
    gnome_shell_pid=$!
    wait_for 30 test -S "$run/wayland-1" || fail "no Wayland display from GNOME Shell"
    wait_for 30 grep -q "GNOME Shell started" "$work/gnome-shell.log" || fail "GNOME Shell did not start"
    wait_for 30 on_bus org.gnome.Mutter.RemoteDesktop || fail "no RemoteDesktop interface"
    if [ -n "${gnome_tray:-}" ]; then
        wait_for 30 on_bus org.kde.StatusNotifierWatcher || fail "the AppIndicator extension did not start"
    fi
    local x
    x=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$work/gnome-shell.log" | head -1)
    [ -n "$x" ] || fail "GNOME Shell named no X display"
    export DISPLAY=$x
    wait_for 10 sh -c 'ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* >/dev/null 2>&1' || fail "no Xwayland cookie"
    export XAUTHORITY=$(ls "$run"/.mutter-Xwaylandauth.* | head -1)
    gnome_remote=("/usr/bin/python3" "$e2e_dir/gnome-remote.py")
}

# KWin headless on Wayland with one virtual output and Xwayland beside it,
# as Plasma's Wayland session has it. The tests' hands and eyes are
# kwin-remote (fake input, screenshots), which KWin serves only to a program
# that a desktop file grants those interfaces; KWin grants them by the
# program's path, so the file names the built one.
start_kwin() {
    needs kwin_wayland Xwayland
    [ -x "${QUORVEL_KWIN_REMOTE:-}" ] || skip "kwin-remote is not built (plasma-wayland-protocols is not installed)"
    export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland
    mkdir -p "$XDG_DATA_HOME/applications"
    cat >"$XDG_DATA_HOME/applications/kwin-remote.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=kwin-remote
Exec=$QUORVEL_KWIN_REMOTE
NoDisplay=true
X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input
X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2
DESKTOP
    # The installed binary carries a file capability (cap_sys_resource),
    # which a container refuses to grant with "Operation not permitted"
    # before KWin even starts; a copy carries none.
    local kwin=$work/kwin_wayland
    cp "$(command -v kwin_wayland)" "$kwin" || skip "kwin_wayland cannot be copied"
    # The one program KWin starts tells the world the X display KWin gave
    # Xwayland; it starts once both displays are up.
    env -u DISPLAY -u WAYLAND_DISPLAY "$kwin" --virtual --width 1920 --height 1080 --no-lockscreen \
        --socket wayland-1 --xwayland "sh -c 'env >$work/kwin.env'" >"$work/kwin.log" 2>&1 &
    pids+=($!)
    local kwin_pid=$!
    kwin_up() { ! kill -0 "$kwin_pid" 2>/dev/null || grep -q '^DISPLAY=' "$work/kwin.env" 2>/dev/null; }
    wait_for 30 kwin_up || fail "KWin came not up: $(tail -5 "$work/kwin.log")"
    kill -0 "$kwin_pid" 2>/dev/null || skip "KWin cannot run here: $(grep -v '^$' "$work/kwin.log" | tail -3 | tr '\n' ' ')"
    export DISPLAY=$(sed -n 's/^DISPLAY=//p' "$work/kwin.env")
    local cookie
    cookie=$(sed -n 's/^XAUTHORITY=//p' "$work/kwin.env")
    if [ -n "$cookie" ]; then export XAUTHORITY=$cookie; else unset XAUTHORITY; fi
    wait_for 15 on_bus org.kde.KWin.ScreenShot2 || fail "no screenshot interface from KWin"
    kwin_remote=(env WAYLAND_DISPLAY=wayland-1 "$QUORVEL_KWIN_REMOTE")
}

# click_at X Y [BUTTON]: a click on the screen as the user's pointer gives
# it. In GNOME and KWin through the compositor: X's own test input would
# stay inside Xwayland.
click_at() {
    case $desktop in
        gnome) timeout 20 "${gnome_remote[@]}" click "$@" || fail "no click through RemoteDesktop" ;;
        kwin) timeout 20 "${kwin_remote[@]}" click "$@" || fail "no click through KWin's fake input" ;;
        *) xdotool mousemove "$1" "$2" click "${3:-1}" ;;
    esac
}

# start_sound_server pulseaudio|pipewire: a sound server with the null sink
# test_sink as default, which the scenarios record from.
start_sound_server() {
    case $1 in
        pulseaudio)
            pulseaudio -D --exit-idle-time=-1 --system=false -n --use-pid-file=yes \
                --load="module-null-sink sink_name=test_sink rate=48000 channels=2" \
                --load=module-native-protocol-unix >"$work/pulse.log" 2>&1 || true
            wait_for 10 test -f "$run/pulse/pid" || fail "no sound server"
            pids+=($(cat "$run/pulse/pid"))
            ;;
        pipewire)
            needs pipewire wireplumber pipewire-pulse
            pipewire >"$work/pipewire.log" 2>&1 &
            pids+=($!)
            wait_for 30 test -S "$run/pipewire-0" || fail "no PipeWire: $(tail -5 "$work/pipewire.log" 2>/dev/null)"
            wireplumber >"$work/wireplumber.log" 2>&1 &
            pids+=($!)
            # On a loaded machine the pulse side was seen to come up silent
            # once in a while: it gets a second start before the world fails.
            local attempt
            for attempt in 1 2; do
                pipewire-pulse >>"$work/pipewire-pulse.log" 2>&1 &
                pids+=($!)
                wait_for 15 pactl info >/dev/null 2>&1 && break
                kill "${pids[-1]}" 2>/dev/null || true
                [ $attempt = 2 ] &&
                    fail "no pipewire-pulse: $(tail -5 "$work/pipewire-pulse.log" "$work/wireplumber.log" 2>/dev/null)"
            done
            pactl info | grep -q "PipeWire" || fail "the sound server is not PipeWire: $(pactl info)"
            pactl load-module module-null-sink sink_name=test_sink rate=48000 channels=2 >/dev/null ||
                fail "no null sink in PipeWire"
            pactl set-default-sink test_sink || fail "the null sink is not the default"
            ;;
    esac
}
