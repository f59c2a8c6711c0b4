# The scenarios of receiver-e2e.sh on the desktops users run (desktops.sh
# starts them): Xfce, LXQt, GNOME Shell and KWin on Wayland; sourced by it.

# shot FILE: the whole screen as the user sees it.
shot() {
    case $desktop in
        gnome) timeout 20 "${gnome_remote[@]}" screenshot "$1" ;;
        kwin) timeout 20 "${kwin_remote[@]}" screenshot "$1.ppm" && convert "$1.ppm" "$1" && rm -f "$1.ppm" ;;
        *) import -window root "$1" 2>/dev/null ;;
    esac
}

# A picture is on the screen: the test pattern's colour bars, not a plain
# desktop or an empty window.
shows_picture() {
    local file=$work/shot-$1.png spread attempt
    for attempt in 1 2 3 4 5; do
        sleep 1
        shot "$file" || continue
        spread=$(convert "$file" -colorspace Gray -format "%[fx:standard_deviation]" info:)
        python3 -c "import sys; sys.exit(0 if float('$spread') > 0.1 else 1)" && return 0
    done
    fail "$1: no picture on the screen (${spread:-no screenshot})"
}

# Xfce with PipeWire as the sound server: a new sender pairs through the
# panel, its picture fills the screen under xfwm4, and its tone is heard.
scenario_xfce_stream() {
    start_receiver
    pair a --cursor --tone
    wait_for 10 stream_window >/dev/null || fail "no full-screen stream window"
    shows_picture xfce
    hears_tone
    kill -INT "$(sender_pid a)"
    wait_for 10 ended a || fail "sender a did not end"
    wait_for 10 logged "Sitzung beendet: " || fail "the session did not end"
}

# Return and Space pressed in the status window as it opens (a user
# confirming a code there) switch nothing: the receiver stays visible.
scenario_xfce_keys() {
    start_receiver
    local id key
    id=$(status_window)
    for key in Return space; do
        xdotool windowactivate --sync "$id" key "$key"
        sleep 1
        disp_is 1 || fail "$key switched visibility off: $(txt)"
    done
    ! grep -q '"visibleAsDisplay": *false' "$XDG_CONFIG_HOME/Quorvel/defaults.json" 2>/dev/null ||
        fail "Return or Space stored visibility off"

    # Under xfwm4, control handed back and taken again leaves the sender
    # holding no modifier.
    pair a
    wait_for 20 said a '"controlMode":{"forwarding":true}' || fail "forwarding did not begin"
    wait_for 10 stream_window >/dev/null || fail "no stream window"
    round_trip a
}

# LXQt's panel: the receiver's icon is in its tray, and a sender is shown.
scenario_lxqt_stream() {
    start_receiver
    pair a
    wait_for 10 stream_window >/dev/null || fail "no full-screen stream window"
    shows_picture lxqt
}

gnome_keys() { timeout 20 "${gnome_remote[@]}" keys "$@"; }

# Under Xwayland, the desktop a Debian installation gives by default for a
# program without qt6-wayland.
scenario_gnome_xwayland() {
    export QT_QPA_PLATFORM=xcb
    start_receiver
    pair a
    wait_for 20 sh -c "[ \$(grep -c '\"frameShown\"' '$work/sender-a.out') -ge 10 ]" || fail "frames were not shown"
    shows_picture xwayland
}

not_advertised() { ! advertised; }

# The receiver native on Wayland (qt6-wayland), showing sender b, which was
# paired under Xwayland before.
native_session() {
    export QT_QPA_PLATFORM=xcb
    start_receiver
    pair a
    kill -INT "$(sender_pid a)"
    wait_for 10 ended a || fail "sender a did not end"
    "$receiver_bin" --quit || fail "--quit did not end the receiver"
    wait_for 10 sh -c "! kill -0 $receiver_pid 2>/dev/null" || fail "the receiver still runs after --quit"
    receiver_pid=
    wait_for 15 not_advertised || fail "the receiver that quit is still advertised"
    export QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-1
    start_receiver
    sender b --trust-dir "$work/sender-a" --known --stream --codec h264 --size 640x360 --fps 30 "$@"
    wait_for 20 said b '"accept"' || fail "the paired sender was not shown on Wayland"
    wait_for 20 sh -c "[ \$(grep -c '\"frameShown\"' '$work/sender-b.out') -ge 10 ]" || fail "frames were not shown"
}

# GNOME's question whether the picture window may have the desktop's
# shortcuts, asked as forwarding begins in it, answered with its default
# (allow). Until then the question takes the keyboard and the pointer.
allow_shortcuts() {
    wait_for 15 logged "Desktop behält seine Tastenkürzel" || fail "the picture window did not ask for the shortcuts"
    sleep 1
    gnome_keys Return
    wait_for 10 logged "Tastenkürzel des Desktops gehen an das Bildfenster" || fail "GNOME did not pass its shortcuts"
}

scenario_gnome_native() {
    native_session
    shows_picture wayland
}

# On Wayland the hot key sets the picture aside and nothing global brings it
# back: --show does, and the status says the picture is hidden meanwhile.
scenario_gnome_hotkey() {
    native_session
    allow_shortcuts
    local off='"controlMode":{"forwarding":false}' on='"controlMode":{"forwarding":true}'
    # GNOME gives a window that appears unasked no keyboard: the user clicks
    # into the picture first.
    click_at 960 540
    wait_for 10 said b '"input"' || fail "the click in the picture was not forwarded"
    gnome_keys ctrl+alt+super+Return
    wait_for 10 said b "$off" || fail "the hot key did not hand control back"
    "$receiver_bin" --show || fail "--show failed"
    wait_for 10 sh -c "[ \$(grep -c '$on' '$work/sender-b.out') -ge 2 ]" || fail "--show did not bring the picture back"
    shows_picture shown-again
}

# GNOME acts on Super and Alt+Tab itself unless the window that has the
# keyboard asks for them: the picture window asks while it forwards, the user
# allows it once (Return takes the default of GNOME's question), and then
# both reach the sender rather than opening the overview or the switcher.
scenario_gnome_shortcuts() {
    native_session
    logged "Compositor kann seine Tastenkürzel an das Bildfenster abgeben" || fail "the compositor's protocol was not found"
    allow_shortcuts
    gnome_keys super alt+Tab
    wait_for 10 said b "Eingabe: flags Left Command (0x37) Command" || fail "Super did not reach the sender"
    wait_for 10 said b "Eingabe: key down Tab (0x30) Option" || fail "Alt+Tab did not reach the sender"
}

# icon_centre LEFT: the centre "X Y" on the screen of an icon-sized box
# "WxH+X+Y" read from ImageMagick's trim box (%@) of a crop that starts at
# LEFT on the top row; fails for anything else (nothing, or more than an icon).
icon_centre() {
    python3 -c "
import re, sys
m = re.fullmatch(r'(\d+)x(\d+)\+(\d+)\+(\d+)', sys.stdin.read().strip())
if not m: sys.exit(1)
w, h, x, y = map(int, m.groups())
if not (6 <= w <= 40 and 6 <= h <= 40): sys.exit(1)
print($1 + x + w // 2, y + h // 2)"
}

# The receiver's icon as the panel draws it (StatusNotifierItem): the dark
# glyph among the last 300 pixels of the panel at the top of the screen.
panel_icon() {
    shot "$work/panel.png" || return 1
    convert "$work/panel.png" -crop 300x22+1620+0 +repage -threshold 20% -negate -format "%@" info: 2>/dev/null |
        icon_centre 1620
}

# xfce4-panel's tray menu, opened with a right click on the panel's icon and worked
# with the keyboard: its first item switches visibility, as the receiver's
# own menu does (the panel's menu has no such item).
scenario_xfce_tray() {
    start_receiver
    local at
    wait_for 15 panel_icon >/dev/null || fail "no icon in the panel"
    at=$(panel_icon)
    # shellcheck disable=SC2086
    xdotool mousemove $at click 3
    sleep 1
    xdotool key Down Return
    wait_for 10 disp_is 0 || fail "the panel's menu is not the receiver's: it did not switch visibility"
}

# The receiver's menu as the panel reads it over the session bus, one item
# a line ("Als Display sichtbar [x]"); see tray-menu.py.
tray_menu() { timeout 20 /usr/bin/python3 "$e2e_dir/tray-menu.py" "$@"; }
menu_has() { tray_menu layout "$receiver_pid" | grep -Fqx -- "$1"; }
visible_stored() { grep -q "\"visibleAsDisplay\": *$1" "$XDG_CONFIG_HOME/Quorvel/defaults.json" 2>/dev/null; }

# panel_menu_click ROW: a click on the ROWth item (from 0) of the menu the
# panel opened: its popup window hangs below the panel at the top right.
panel_menu_click() {
    local id info x y w h
    for id in $(xdotool search --onlyvisible --pid "$panel_pid" 2>/dev/null); do
        info=$(xwininfo -id "$id")
        grep -q "Override Redirect State: yes" <<<"$info" || continue
        x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
        y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
        w=$(awk '/Width:/ {print $2}' <<<"$info")
        h=$(awk '/Height:/ {print $2}' <<<"$info")
        [ "$h" -ge 60 ] && [ "$w" -ge 100 ] || continue
        # Rows as tall as the menu's font gives them; the first is the status.
        xdotool mousemove $((x + w / 3)) $((y + 13 + $1 * 29)) click 1
        return 0
    done
    fail "the panel opened no menu"
}

# lxqt-panel's StatusNotifierItem host: the icon is drawn, its menu is the
# receiver's (status, visibility with its check mark, the paired computer,
# Beenden), and its visibility item, opened with a right click on the icon
# and chosen with the keyboard, switches visibility off and on again.
scenario_lxqt_tray() {
    start_receiver
    pair a
    kill -INT "$(sender_pid a)"
    wait_for 10 ended a || fail "sender a did not end"
    local id at
    if id=$(stream_window); then xdotool windowminimize --sync "$id"; fi
    wait_for 15 panel_icon >/dev/null || fail "no icon in the panel"
    # Not "name": that is the receiver's, which txt looks for.
    local paired
    paired=$(sed -n 's/.*"name": *"\([^"]*\)".*/\1/p' "$XDG_DATA_HOME/Quorvel/trusted.json" | head -1)
    [ -n "$paired" ] || fail "nothing paired"
    wait_for 10 menu_has "Als Display sichtbar [x]" || fail "the menu: $(tray_menu layout "$receiver_pid")"
    menu_has "Gekoppelte Macs" && menu_has "  $paired" && menu_has "Beenden" ||
        fail "the menu lacks the paired computer or Beenden: $(tray_menu layout "$receiver_pid")"
    local state expect
    for state in false true; do
        at=$(panel_icon)
        # shellcheck disable=SC2086
        xdotool mousemove $at click 3
        sleep 1
        panel_menu_click 1
        if [ $state = false ]; then
            wait_for 10 logged "Nicht mehr als Display sichtbar" || fail "the panel's menu did not switch visibility off"
            wait_for 10 disp_is 0 || fail "still advertised as a display"
            expect="Als Display sichtbar [ ]"
        else
            wait_for 10 logged "Als Display sichtbar" || fail "the panel's menu did not switch visibility on again"
            wait_for 10 disp_is 1 || fail "not advertised as a display again"
            expect="Als Display sichtbar [x]"
        fi
        wait_for 5 visible_stored $state || fail "visibility $state is not stored"
        wait_for 5 menu_has "$expect" || fail "the menu's check mark: $(tray_menu layout "$receiver_pid")"
    done
}

# The pairing panel takes the keyboard as it appears: Escape refuses at once,
# without a click into it first. It has a title of its own.
panel_takes_keyboard() {
    sender c --confirm --stream
    wait_for 20 said c "Kopplungscode" || fail "c got no code"
    wait_for 15 panel >/dev/null || fail "no pairing panel"
    local id
    id=$(panel)
    xprop -id "$id" _NET_WM_NAME | grep -q '"Kopplung' || fail "the panel's title: $(xprop -id "$id" _NET_WM_NAME)"
    sleep 1
    xdotool key Escape
    wait_for 10 ended c || fail "Escape did not reach the panel"
    said c "hat die Kopplung abgelehnt" || fail "the sender was not told of the refusal"
}
# wayland_panel_takes_keyboard X Y KEYS: natively on Wayland, the pairing
# panel gets the keyboard as it appears, also away from another application
# the user is in (zenity's window, clicked into at X,Y): Escape, pressed
# through the desktop's KEYS command, refuses at once.
wayland_panel_takes_keyboard() {
    start_receiver
    GDK_BACKEND=wayland zenity --info --text="another application" >"$work/zenity.log" 2>&1 &
    pids+=($!)
    sleep 2
    click_at "$1" "$2"
    sender c --confirm --stream
    wait_for 20 said c "Kopplungscode" || fail "c got no code"
    sleep 1
    "$3" Escape
    wait_for 10 ended c || fail "Escape did not reach the panel"
    said c "hat die Kopplung abgelehnt" || fail "the sender was not told of the refusal"
}

# On GNOME.
scenario_gnome_panel() {
    needs zenity gsettings
    export QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-1
    # The pointer reaches its target from the top left corner, where GNOME
    # would open its overview; it starts in the overview, which Escape ends.
    gsettings set org.gnome.desktop.interface enable-hot-corners false || fail "hot corners stay on"
    sleep 1
    gnome_keys Escape
    wayland_panel_takes_keyboard 100 120 gnome_keys
}
scenario_xfce_panel() {
    start_receiver
    panel_takes_keyboard
}

# One X screen split into two monitors side by side, the first one primary:
# the picture fills that one, not the whole screen (xfwm4 would stretch it
# over both unless told which monitor).
# The receiver's visible windows as "WIDTHxHEIGHT+X+Y", one a line.
window_boxes() {
    local id info
    for id in $(xdotool search --onlyvisible --pid "$receiver_pid" 2>/dev/null); do
        info=$(xwininfo -id "$id")
        echo "$(awk '/Width:/ {print $2}' <<<"$info")x$(awk '/Height:/ {print $2}' <<<"$info")+$(
            awk '/Absolute upper-left X/ {print $4}' <<<"$info")+$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")"
    done
}
scenario_xfce_monitors() {
    xrandr --setmonitor left 1920/508x1080/286+0+0 screen &&
        xrandr --setmonitor right 1920/508x1080/286+1920+0 none || fail "the screen was not split"
    xrandr --output screen --primary
    start_receiver
    pair a
    wait_for 10 sh -c "xdotool search --onlyvisible --pid $receiver_pid | grep -q ." || fail "no picture"
    sleep 2
    window_boxes | grep -qx '1920x1080+0+0' || fail "the picture does not fill the primary monitor: $(window_boxes | tr '\n' ' ')"
    ! window_boxes | grep -q '^3840x' || fail "the picture covers both monitors"
}

# new_icon BEFORE WxH+X+Y: "X Y" of the icon that appeared in that part of
# the screen since the screenshot BEFORE was taken: the receiver's.
new_icon() {
    shot "$work/now.png" || return 1
    /usr/bin/python3 "$e2e_dir/new-icon.py" "$1" "$work/now.png" "$2" 2>/dev/null
}
# In the right half of GNOME's top bar.
bar_icon() { new_icon "$1" 700x32+1220+0; }

# GNOME Shell with the AppIndicator extension: the receiver's icon appears in
# the top bar, its menu there is the receiver's, and choosing "Als Display
# sichtbar" in it switches visibility off.
scenario_gnome_tray() {
    shot "$work/bar-before.png" || fail "no screenshot"
    start_receiver
    wait_for 15 menu_has "Als Display sichtbar [x]" || fail "the menu: $(tray_menu layout "$receiver_pid")"
    menu_has "Beenden" || fail "the menu lacks Beenden: $(tray_menu layout "$receiver_pid")"
    wait_for 15 bar_icon "$work/bar-before.png" >/dev/null || fail "no icon in the top bar"
    # A click on it opens its menu in the Shell; the keyboard there skips
    # the status line to "Als Display sichtbar".
    timeout 30 "${gnome_remote[@]}" bar "$work/bar-before.png" "$work/bar-clicked.png" Down Return ||
        fail "no click on the icon through RemoteDesktop"
    wait_for 10 logged "Nicht mehr als Display sichtbar" || fail "the Shell's menu did not switch visibility off"
    wait_for 10 disp_is 0 || fail "still advertised as a display"
    wait_for 5 visible_stored false || fail "visibility off is not stored"
    wait_for 5 menu_has "Als Display sichtbar [ ]" || fail "the menu's check mark: $(tray_menu layout "$receiver_pid")"
}

# Plasma's system tray: the receiver's icon appears in the panel, a right
# click on it opens the receiver's menu there, and its visibility item,
# chosen with the keyboard, switches visibility off.
scenario_kde_tray() {
    shot "$work/tray-before.png" || fail "no screenshot"
    start_receiver
    wait_for 15 menu_has "Als Display sichtbar [x]" || fail "the menu: $(tray_menu layout "$receiver_pid")"
    local at
    wait_for 15 new_icon "$work/tray-before.png" 700x60+1220+1020 >/dev/null || fail "no icon in the panel's tray"
    at=$(new_icon "$work/tray-before.png" 700x60+1220+1020)
    # shellcheck disable=SC2086
    xdotool mousemove $at click 3
    sleep 1
    xdotool key Down Return
    wait_for 10 logged "Nicht mehr als Display sichtbar" || fail "the tray's menu did not switch visibility off"
    wait_for 10 disp_is 0 || fail "still advertised as a display"
    wait_for 5 visible_stored false || fail "visibility off is not stored"
    wait_for 5 menu_has "Als Display sichtbar [ ]" || fail "the menu's check mark: $(tray_menu layout "$receiver_pid")"
}

kwin_keys() { timeout 20 "${kwin_remote[@]}" keys "$@" || fail "no keys through KWin's fake input"; }
# The size of the window that has the keyboard, "none" without one.
active_window_size() {
    timeout 20 "${kwin_remote[@]}" screenshot "$work/active.ppm" active 2>/dev/null &&
        identify -format "%wx%h" "$work/active.ppm" || echo none
}
picture_set_aside() { [ "$(active_window_size)" != 1920x1080 ]; }

# KWin with the receiver native on Wayland: the picture fills the screen
# (the window that has the keyboard is the screen's size and shows the test
# pattern) and the sender is told that it is shown and has control.
scenario_kwin_stream() {
    native_session
    said b '"controlMode":{"forwarding":true}' || fail "the sender was not given control"
    shows_picture kwin
    [ "$(active_window_size)" = 1920x1080 ] || fail "the picture window is not full screen: $(active_window_size)"
}

# KWin passes Super and Alt+Tab to the picture window while it forwards,
# without asking the user: both reach the sender rather than KWin's launcher
# or window switcher, and the status window has no line saying the desktop
# keeps them (only the one about input staying in the picture window).
# Alt+Tab is the telling one: KWin lets Super's press through to any window
# and acts only on its release, but keeps Alt+Tab from a window that did not
# ask.
scenario_kwin_shortcuts() {
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
        fail "no accessibility bus"
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
    native_session
    wait_for 10 logged "Tastenkürzel des Desktops gehen an das Bildfenster" || fail "KWin did not pass its shortcuts"
    ! logged "Desktop behält seine Tastenkürzel" || fail "KWin was taken to keep its shortcuts"
    kwin_keys super alt+Tab
    wait_for 10 said b "Eingabe: flags Left Command (0x37) Command" || fail "Super did not reach the sender"
    wait_for 10 said b "Eingabe: key down Tab (0x30) Option" || fail "Alt+Tab did not reach the sender"
    "$receiver_bin" --show || fail "--show failed"
    local texts
    wait_for 15 sh -c "timeout 20 /usr/bin/python3 '$e2e_dir/window-texts.py' 2>/dev/null | grep -q 'Wayland-Sitzung'" ||
        fail "the status window does not say where input goes"
    texts=$(timeout 20 /usr/bin/python3 "$e2e_dir/window-texts.py" 2>/dev/null)
    ! grep -q "erreichen den Sender nicht" <<<"$texts" || fail "the status window says KWin keeps its shortcuts"
}

# The hot key hands control back on KWin and sets the picture aside (it no
# longer has the keyboard); --show brings it back with the keyboard.
scenario_kwin_hotkey() {
    native_session
    local off='"controlMode":{"forwarding":false}' on='"controlMode":{"forwarding":true}'
    kwin_keys ctrl+alt+super+Return
    wait_for 10 said b "$off" || fail "the hot key did not hand control back"
    wait_for 10 picture_set_aside || fail "the picture still has the keyboard: $(active_window_size)"
    "$receiver_bin" --show || fail "--show failed"
    wait_for 10 sh -c "[ \$(grep -c '$on' '$work/sender-b.out') -ge 2 ]" || fail "--show did not bring the picture back"
    [ "$(active_window_size)" = 1920x1080 ] || fail "the picture is back without the keyboard: $(active_window_size)"
    shows_picture shown-again
}

# On KWin, for all its focus stealing prevention (zenity's dialog
# is placed in the middle of the screen).
scenario_kwin_panel() {
    needs zenity
    export QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-1
    wayland_panel_takes_keyboard 960 540 kwin_keys
}
