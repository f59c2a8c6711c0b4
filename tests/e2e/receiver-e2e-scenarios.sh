# The scenarios of receiver-e2e.sh, one function each; sourced by it.

# The tone reaches the sound server: 440 Hz stands out in what the null sink
# plays.
hears_tone() {
    timeout 3 parec -d test_sink.monitor --raw --format=s16le --rate=48000 --channels=2 >"$work/tone.raw" || true
    python3 - "$work/tone.raw" <<'PY' || fail "no 440 Hz tone in what was played"
import math, struct, sys
data = open(sys.argv[1], "rb").read()
n = len(data) // 4
if n < 24000:
    sys.exit("only %d frames recorded" % n)
left = struct.unpack("<%dh" % (2 * n), data[: 4 * n])[0::2]

def power(f):
    k = 2 * math.cos(2 * math.pi * f / 48000)
    s1 = s2 = 0.0
    for x in left:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2

tone, other = power(440), power(1000)
if not (tone > 1e12 and tone > 100 * other):
    sys.exit("440 Hz: %g, 1000 Hz: %g" % (tone, other))
PY
}

# A new sender pairs through the real panel and streams H.264 with tone and
# cursor; the receiver answers as a display does. Then the same sender,
# trusted now, streams HEVC.
scenario_stream() {
    start_receiver
    busy_is 0 || fail "busy before any sender"
    pair a --cursor --tone --ping 12.5
    wait_for 10 busy_is 1 || fail "not advertised as busy while showing"
    wait_for 10 sh -c "[ \$(grep -c '\"receiverStats\"' '$work/sender-a.out') -ge 2 ]" ||
        fail "no statistics each second"
    local out=$work/sender-a.out
    grep -q "\"accept\":{\"brightness\":" "$out" || fail "accept without levels"
    grep -q "\"accept\".*\"name\":\"$name\"" "$out" || fail "accept without this computer's name"
    grep -q '"pauseVideo":{"_0":false}' "$out" || fail "no pauseVideo(false)"
    grep -q '"controlMode"' "$out" || fail "no controlMode"
    grep -q '"remoteLevels"' "$out" || fail "no remoteLevels"
    grep -q '"pong":{"_0":12.5}' "$out" || fail "no pong(12.5)"
    [ "$(grep -c '"frameShown"' "$out")" -ge 3 ] || fail "fewer than three frame acknowledgements"
    # The order the session starts in: accept first, then the levels.
    [ "$(grep -n '"accept"' "$out" | head -1 | cut -d: -f1)" -lt "$(grep -n '"remoteLevels"' "$out" | head -1 | cut -d: -f1)" ] ||
        fail "levels before the accept"

    # The picture is on the screen: the test pattern's colour bars, not a
    # plain desktop or an empty window.
    local shot=$work/shot.png spread
    import -window root "$shot" 2>/dev/null || fail "no screenshot"
    spread=$(convert "$shot" -colorspace Gray -format "%[fx:standard_deviation]" info:)
    python3 -c "import sys; sys.exit(0 if float('$spread') > 0.1 else 1)" || fail "no picture on the screen ($spread)"

    hears_tone

    kill -INT "$(sender_pid a)"
    wait_for 10 ended a || fail "sender a did not end"
    wait_for 10 logged "Sitzung beendet: " || fail "the session did not end"
    wait_for 10 busy_is 0 || fail "still busy after the session"

    sender b --trust-dir "$work/sender-a" --known --stream --codec hevc --size 640x360 --fps 30 --seconds 3
    wait_for 20 said b '"accept"' || fail "the trusted sender was not accepted for HEVC"
    wait_for 20 ended b || fail "sender b did not end"
    [ "$(count b '"frameShown"')" -ge 3 ] || fail "HEVC frames were not shown"
}

# The picture itself: a still clip streamed from a file, so that every frame
# is the same, must be on the screen as FFmpeg decodes the clip, scaled to
# the screen it fills (16:9 on 1920 × 1080), with the sender's cursor on it;
# first in H.264, then in HEVC. FFmpeg scales the reference as the view's
# textures are sampled: bilinear, with every plane interpolated to full size,
# and with the chroma samples on the left luma column as the clip is tagged
# (FFmpeg's scaler would put them between two columns unless told). The same
# least quality as the video view's own screenshots: 35 dB.
still_clip() {
    ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=1 -frames:v 1 "$work/still.png" &&
        ffmpeg -v error -loop 1 -framerate 30 -i "$work/still.png" -frames:v 60 \
            -vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p \
            -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv \
            -chroma_sample_location left -c:v libx264 -crf 12 "$work/still.mp4" &&
        ffmpeg -v error -i "$work/still.mp4" -frames:v 1 \
            -vf "scale=1920:1080:in_color_matrix=bt709:in_range=tv:in_h_chr_pos=0:in_v_chr_pos=128\
:flags=bilinear+full_chroma_int+accurate_rnd,format=rgb24" "$work/reference.png"
}

# shows_still TAG: the screen holds the clip's picture (PSNR over 35 dB,
# the cursor left out) and a cursor-sized patch that is not in the picture
# lies on the sender's cursor path. The first screenshots of a loaded machine
# may still show an older drawing: a few are taken before it counts as failed.
shows_still() {
    local tag=$1 shot=$work/shot-$1.png attempt box psnr="" found="" white=0
    for attempt in 1 2 3 4 5; do
        sleep 1
        import -window root "$shot" 2>/dev/null || continue
        # What differs from the picture by more than coding noise, without
        # the thin seams where colours meet: only a solid patch stays.
        compare -fuzz 25% "$shot" "$work/reference.png" -compose src \
            -highlight-color white -lowlight-color black "$work/diff-$tag.png" 2>/dev/null || true
        box=$(convert "$work/diff-$tag.png" -morphology Erode Square:2 -format "%@" info: 2>/dev/null) || box=
        found=$(python3 - "$box" <<'PY'
import re, sys
# The sender's arrow is 12 × 19 points of a 1280-point screen, shown 1.5
# times as large (two pixels less on each side once eroded); its tip (one point
# in) goes round an ellipse about the centre with 35 % of the picture's width
# and height as radii.
m = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", sys.argv[1])
if not m:
    sys.exit(1)
w, h, x, y = map(int, m.groups())
w, h, x, y = w + 4, h + 4, x - 2, y - 2
if not (8 <= w <= 30 and 14 <= h <= 40):
    sys.exit(1)
tip_x, tip_y = x + 1.5, y + 1.5
r = ((tip_x - 960) / 672) ** 2 + ((tip_y - 540) / 378) ** 2
if not 0.85 <= r <= 1.15:
    sys.exit(1)
# The cursor with a margin, to be left out of the comparison.
print("%d,%d %d,%d" % (x - 4, y - 4, x + w + 4, y + h + 4))
PY
) || found=
        [ -n "$found" ] || { echo "$tag: no cursor on its path (differences in $box)" >&2; continue; }
        # The arrow's white fill is much of that core.
        white=$(convert "$shot" -crop "$box" +repage -fuzz 10% -fill black +opaque white -fill white -opaque white \
            -colorspace Gray -format "%[fx:mean]" info:)
        convert "$shot" -fill black -draw "rectangle $found" "$work/masked-$tag.png"
        convert "$work/reference.png" -fill black -draw "rectangle $found" "$work/reference-$tag.png"
        psnr=$(compare -metric PSNR "$work/masked-$tag.png" "$work/reference-$tag.png" null: 2>&1) || true
        echo "$tag: PSNR $psnr dB, cursor's core at $box, $white of it white"
        python3 -c "import sys; sys.exit(0 if float('$psnr') > 35 and float('$white') > 0.25 else 1)" 2>/dev/null &&
            return 0
    done
    fail "$tag: the picture is not the clip's (PSNR ${psnr:-none}) or has no cursor (${box:-nothing differs}, $white white)"
}

scenario_picture() {
    still_clip || fail "ffmpeg could not make the still clip"
    start_receiver
    pair a --size 1280x720 --file "$work/still.mp4" --cursor
    wait_for 20 sh -c "[ \$(grep -c '\"frameShown\"' '$work/sender-a.out') -ge 10 ]" || fail "H.264 frames were not shown"
    shows_still h264
    # Xvfb's renderer is software: so is the drawing, unless OpenGL is asked for.
    local drawing="Bild: Software (OpenGL nur in Software: llvmpipe"
    [ "${QUORVEL_DRAWING:-}" = opengl ] && drawing="Bild: OpenGL (llvmpipe"
    logged "$drawing" || fail "the receiver did not log \"$drawing …\""
    # Asked in a child of its own, the OpenGL driver stays out of a receiver
    # that draws in software (Mesa's would map LLVM for good).
    if [ "${QUORVEL_DRAWING:-}" != opengl ] && grep -E 'libLLVM|_dri\.so' "/proc/$receiver_pid/maps"; then
        fail "the receiver loaded the OpenGL driver though it draws in software"
    fi
    kill -INT "$(sender_pid a)"
    wait_for 10 ended a || fail "sender a did not end"
    wait_for 10 logged "Sitzung beendet: " || fail "the session did not end"

    sender b --trust-dir "$work/sender-a" --known --stream --codec hevc --size 1280x720 --fps 30 \
        --file "$work/still.mp4" --cursor
    wait_for 20 said b '"accept"' || fail "the trusted sender was not accepted for HEVC"
    wait_for 20 sh -c "[ \$(grep -c '\"frameShown\"' '$work/sender-b.out') -ge 10 ]" || fail "HEVC frames were not shown"
    logged "Decoder hevc" || fail "the second stream was not decoded as HEVC"
    shows_still hevc
    kill -INT "$(sender_pid b)"
    wait_for 10 ended b || fail "sender b did not end"
}

# The stream window under a window manager with a panel: it covers the whole
# screen (the tray panel included), has the keyboard, and stays on every
# workspace.
stream_window() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$receiver_pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$WIDTH" = 1920 ] && [ "$HEIGHT" = 1080 ] && { echo "$id"; return 0; }
    done
    return 1
}
no_stream_window() { ! stream_window >/dev/null; }
scenario_window() {
    start_receiver
    pair a
    wait_for 10 stream_window >/dev/null || fail "no full-screen stream window"
    local id info
    id=$(stream_window)
    info=$(xwininfo -id "$id")
    grep -q "Absolute upper-left X:  0" <<<"$info" && grep -q "Absolute upper-left Y:  0" <<<"$info" ||
        fail "the stream window does not start at the corner: $info"
    xprop -id "$id" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN || fail "not full screen for the manager"
    # Above the tray's panel: the last of the manager's stacking list.
    local top
    top=$(xprop -root _NET_CLIENT_LIST_STACKING | awk '{print $NF}')
    [ "$((top))" = "$((id))" ] || fail "the stream window is not on top ($top, $id)"
    wait_for 5 sh -c "[ \$((\$(xdotool getwindowfocus))) = \$(($id)) ]" || fail "the stream window has no keyboard"
    xprop -id "$id" _NET_WM_DESKTOP | grep -q 4294967295 || fail "not on every workspace"
    xdotool set_desktop 1
    sleep 0.5
    xwininfo -id "$id" | grep -q "IsViewable" || fail "gone on the next workspace"
    xdotool set_desktop 0
}

# The same without a window manager: nobody refuses focus or places windows,
# so the window itself must cover the screen and take the keyboard.
scenario_window_bare() {
    start_receiver
    pair a
    wait_for 10 stream_window >/dev/null || fail "no full-screen stream window"
    local id
    id=$(stream_window)
    xwininfo -id "$id" | grep -q "Absolute upper-left X:  0" || fail "the stream window does not cover the screen"
    wait_for 5 sh -c "[ \$((\$(xdotool getwindowfocus))) = \$(($id)) ]" || fail "the stream window has no keyboard"
    xprop -id "$id" _NET_WM_DESKTOP | grep -q 4294967295 || fail "not marked for every workspace"
}

# While one computer is shown: a second one is refused as busy, a pull hello
# is refused, and the same computer reconnecting replaces its old session.
# Then, with visibility off, even a trusted computer is refused.
scenario_refusals() {
    start_receiver
    pair a
    sender c --confirm --stream
    wait_for 20 ended c || fail "the second computer was not turned away"
    said c "zeigt gerade einen anderen Mac an." || fail "the second computer was not told the receiver is busy"
    # One look through avahi-browse may take its whole 5 s on a loaded machine.
    wait_for 15 busy_is 1 || fail "a refusal changed what is advertised: $(txt)"

    sender p --trust-dir "$work/sender-a" --known --intent pull
    wait_for 20 ended p || fail "the pull hello was not turned away"
    said p "kann nur Bildschirme anzeigen" || fail "the pull hello got no refusal"

    sender a2 --trust-dir "$work/sender-a" --known --stream --codec h264 --size 640x360 --fps 30
    wait_for 20 said a2 '"accept"' || fail "the reconnecting computer was not accepted"
    wait_for 10 logged "Neue Verbindung von .* ersetzt die alte" || fail "no replacement line"
    wait_for 10 ended a || fail "the stale session's sender still runs"
    busy_is 1 || fail "not busy with the new session"

    # Visibility off (the setting, as the window's switch stores it), restarted.
    kill -TERM "$receiver_pid"
    wait "$receiver_pid" 2>/dev/null || true
    receiver_pid=
    wait_for 20 ended a2 || fail "the session outlived the receiver"
    said a2 '"bye"' || fail "the receiver quit without a bye"
    python3 - "$XDG_CONFIG_HOME/Quorvel/defaults.json" <<'PY'
import json, sys
path = sys.argv[1]
d = json.load(open(path))
d["visibleAsDisplay"] = False
json.dump(d, open(path, "w"))
PY
    start_receiver
    wait_for 10 disp_is 0 || fail "advertised as a display though not visible"
    sender h --trust-dir "$work/sender-a" --known --stream
    wait_for 20 ended h || fail "the hidden receiver kept the trusted sender"
    said h "ist nicht als Display freigegeben." || fail "no refusal for the hidden receiver"
}

# A sender that dies without a word: the session ends, the status says why,
# and the next sender is shown.
scenario_kill() {
    start_receiver
    pair a
    wait_for 10 busy_is 1 || fail "not busy"
    wait_for 10 stream_window >/dev/null || fail "no stream window"
    kill -KILL "$(sender_pid a)"
    wait_for 30 logged "Sitzung beendet: ." || fail "the session of a killed sender did not end with a reason"
    wait_for 10 no_stream_window || fail "the stream window stayed"
    wait_for 10 busy_is 0 || fail "still busy after the sender died"
    sender b --trust-dir "$work/sender-a" --known --stream --codec h264 --size 640x360 --fps 30
    wait_for 20 said b '"accept"' || fail "the next sender was not shown"
    wait_for 10 stream_window >/dev/null || fail "no picture for the next sender"
}

# The status window the receiver opens at launch (its id), hidden by its
# shortcut as the user hides it.
status_window() {
    local id
    id=$(xdotool search --onlyvisible --pid "$receiver_pid" | head -1)
    [ -n "$id" ] || fail "no status window at launch"
    echo "$id"
}
hide_status_window() {
    xdotool windowactivate --sync "$1" key ctrl+h
    wait_for 10 sh -c "! xwininfo -id $1 | grep -q IsViewable" || fail "ctrl+h did not hide the window"
}

# A second launch hands over to the running receiver and ends; the first
# stays the only one advertised.
scenario_instance() {
    start_receiver
    local id
    id=$(status_window)
    hide_status_window "$id"
    (launch) >>"$work/receiver.out" 2>&1 ||
        fail "the second launch failed"
    wait_for 10 sh -c "xwininfo -id $id | grep -q IsViewable" || fail "the running receiver did not show its window"
    kill -0 "$receiver_pid" || fail "the first receiver ended"
    [ "$(grep -c "Empfänger (ältere Macs) startet" "$log")" = 1 ] || fail "a second receiver started"
}

# The tray menu, opened on the real tray icon and worked with the keyboard:
# "Trennen" ends the session (the sender hears userStop, then bye), and
# "Kopplung entfernen" of the shown computer ends its session and forgets it.
tray_icon() {
    local id
    for id in $(xdotool search --pid "$receiver_pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$WIDTH" -le 32 ] && [ "$HEIGHT" -le 32 ] && [ "$WIDTH" -ge 16 ] &&
            xwininfo -id "$id" | grep -q IsViewable && { echo "$id"; return 0; }
    done
    return 1
}
open_menu() {
    local id info x y
    # The picture covers the tray's panel: set it aside first, as a user
    # does with the window manager's keys.
    if id=$(stream_window); then
        xdotool windowminimize --sync "$id"
    fi
    wait_for 10 tray_icon >/dev/null || fail "no tray icon"
    id=$(tray_icon)
    info=$(xwininfo -id "$id")
    x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    # A click that lands while the desktop is still settling (a window just
    # hidden, a slow sanitizer build) may be lost: click again, a few times.
    local attempt
    for attempt in 1 2 3; do
        xdotool mousemove $((x + 8)) $((y + 8)) click 3
        if wait_for 5 menu_shown; then
            sleep 0.3
            return 0
        fi
    done
    fail "the tray menu did not open"
}
# The popup of the tray menu: the receiver's override-redirect window.
menu_shown() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$receiver_pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$WIDTH" -gt 32 ] && xwininfo -id "$id" | grep -q "Override Redirect State: yes" && return 0
    done
    return 1
}
scenario_menu() {
    start_receiver
    pair a
    wait_for 10 stream_window >/dev/null || fail "no stream window"
    open_menu
    xdotool key Down Down Return
    wait_for 10 ended a || fail "Trennen did not end the session"
    local stop bye
    stop=$(grep -n '"userStop"' "$work/sender-a.out" | head -1 | cut -d: -f1)
    bye=$(grep -n '"bye"' "$work/sender-a.out" | head -1 | cut -d: -f1)
    [ -n "$stop" ] && [ -n "$bye" ] && [ "$stop" -lt "$bye" ] || fail "the sender did not hear userStop, then bye"
    wait_for 10 busy_is 0 || fail "still busy after Trennen"

    sender a2 --trust-dir "$work/sender-a" --known --stream --codec h264 --size 640x360 --fps 30
    wait_for 20 said a2 '"accept"' || fail "the paired computer was not shown again"
    wait_for 10 stream_window >/dev/null || fail "no stream window"
    local trusted=$XDG_DATA_HOME/Quorvel/trusted.json
    grep -q '"id"' "$trusted" || fail "nothing paired"
    open_menu
    # Status, switch, disconnect, visibility, the paired computers; into
    # its submenu, into the one computer's, and its only item.
    xdotool key Down Down Down Down Right Right Return
    wait_for 10 ended a2 || fail "removing the pairing did not end the session"
    said a2 '"userStop"' || fail "no userStop when the pairing was removed"
    wait_for 5 sh -c "! grep -q '\"id\"' '$trusted'" || fail "the pairing is still stored"
}

# The idle menu, item by item as the keyboard reaches them: the status line
# is skipped, then "Als Display sichtbar" (it switches the advertisement),
# "Fenster öffnen" (the hidden window comes back) and "Beenden".
scenario_menu_idle() {
    start_receiver
    local id
    id=$(status_window)
    open_menu
    xdotool key Down Return
    wait_for 10 disp_is 0 || fail "the first item did not hide this computer"
    open_menu
    xdotool key Down Return
    wait_for 10 disp_is 1 || fail "the first item did not show this computer again"

    hide_status_window "$id"
    open_menu
    xdotool key Down Down Return
    wait_for 10 sh -c "xwininfo -id $id | grep -q IsViewable" || fail "the second item did not open the window"

    open_menu
    xdotool key Down Down Down Return
    local pid=$receiver_pid
    wait_for 10 sh -c "! kill -0 $pid 2>/dev/null" || fail "the last item did not quit"
    local rc=0
    wait "$pid" || rc=$?
    receiver_pid=
    [ "$rc" = 0 ] || fail "quitting ended with $rc"
}

# mock_service LOG ARGS...: a python-dbusmock service on the session bus,
# its method calls logged to LOG; waits until its name is taken.
mock_service() {
    local log=$1 name=$2; shift 2
    /usr/bin/python3 -m dbusmock --session -l "$log" "$@" >"$log.out" 2>&1 &
    pids+=($!)
    wait_for 10 sh -c "dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner string:$name | grep -q 'boolean true'" || fail "no $name"
}

# A panel that speaks StatusNotifierItem (a stand-in watcher on the session
# bus) gets the installed icon's theme name, the drawn glyph's pixmaps, and
# an icon theme path (lxqt-panel fetches no icon without one).
scenario_tray_sni() {
    local watcher=org.kde.StatusNotifierWatcher
    mock_service "$work/sni.log" $watcher $watcher /StatusNotifierWatcher $watcher
    local mock="dbus-send --session --print-reply --dest=$watcher /StatusNotifierWatcher org.freedesktop.DBus.Mock"
    $mock.AddProperty string:$watcher string:IsStatusNotifierHostRegistered variant:boolean:true >/dev/null
    $mock.AddProperty string:$watcher string:ProtocolVersion variant:int32:0 >/dev/null
    $mock.AddMethod string:$watcher string:RegisterStatusNotifierItem string:s string: string: >/dev/null
    # Installed as the package installs it: the name is given only then.
    local size
    for size in 22 48; do
        mkdir -p "$XDG_DATA_HOME/icons/hicolor/${size}x$size/apps"
        cp "$e2e_dir/../../resources/desktop/icons/${size}x$size/app.quorvel.Empfaenger.png" \
            "$XDG_DATA_HOME/icons/hicolor/${size}x$size/apps/"
    done
    start_receiver
    wait_for 15 grep -q RegisterStatusNotifierItem "$work/sni.log" || fail "no item registered with the watcher"
    local item
    item=$(sed -n 's/.*RegisterStatusNotifierItem "\([^"]*\)".*/\1/p' "$work/sni.log" | head -1)
    [ -n "$item" ] || fail "no item name in $(cat "$work/sni.log")"
    local get="dbus-send --session --print-reply --dest=$item /StatusNotifierItem org.freedesktop.DBus.Properties.Get"
    local name
    name=$($get string:org.kde.StatusNotifierItem string:IconName 2>&1)
    grep -q '"app.quorvel.Empfaenger"' <<<"$name" || fail "IconName: $name"
    $get string:org.kde.StatusNotifierItem string:IconThemePath >/dev/null 2>&1 || fail "no IconThemePath"
    # The pixmaps: (width, height, ARGB bytes) for each drawn size. Read
    # whole first: grep -q would stop dbus-send short.
    local pixmaps
    pixmaps=$($get string:org.kde.StatusNotifierItem string:IconPixmap 2>&1)
    grep -q 'array of bytes' <<<"$pixmaps" || fail "no drawn pixmaps: ${pixmaps:0:600}"
}

# With the status window hidden, a pairing request and a session that ends
# with an error each raise a desktop notification (a stand-in notification
# server on the session bus); with it shown, the status line says it.
scenario_notify() {
    mock_service "$work/notify.log" org.freedesktop.Notifications --template notification_daemon
    start_receiver
    local id
    id=$(status_window)
    hide_status_window "$id"
    pair a
    wait_for 10 grep -q 'möchte sich koppeln' "$work/notify.log" || fail "no notification of the pairing request"
    grep -q '"app.quorvel.Empfaenger"' "$work/notify.log" || fail "the notification has not the program's icon"
    kill -9 "$(sender_pid a)"
    wait_for 30 grep -q 'beendet' "$work/notify.log" || fail "no notification of the failed session"
    [ "$(grep -c ' Notify ' "$work/notify.log")" = 2 ] || fail "not exactly two notifications: $(cat "$work/notify.log")"
}

# The command line, as a user types it: --help and --version answer without
# starting anything, a wrong option is refused with exit code 2, a session
# without a display gets one line and exit code 1 (no crash report), and
# --quit ends the running receiver, which says bye to the shown sender.
scenario_cli() {
    local out rc state=$XDG_STATE_HOME/Quorvel
    out=$("$receiver_bin" --help) || fail "--help failed"
    grep -q -- "--quit" <<<"$out" || fail "--help does not name --quit: $out"
    out=$("$receiver_bin" --version) || fail "--version failed"
    [[ $out =~ ^quorvel-empfaenger\ [0-9] ]] || fail "--version printed: $out"
    [ ! -e "$state" ] || fail "--help or --version touched the state folder"
    rc=0; "$receiver_bin" --show=x 2>"$work/err" || rc=$?
    [ "$rc" = 2 ] && grep -q -- "--show" "$work/err" || fail "--show=x: exit $rc, $(cat "$work/err")"
    rc=0; "$receiver_bin" --quit 2>"$work/err" || rc=$?
    [ "$rc" = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "--quit without a receiver: exit $rc, $(cat "$work/err")"
    rc=0; env -u DISPLAY -u WAYLAND_DISPLAY "$receiver_bin" 2>"$work/err" || rc=$?
    [ "$rc" = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] || fail "without a display: exit $rc, $(cat "$work/err")"
    rc=0; DISPLAY=:65000 "$receiver_bin" 2>"$work/err" || rc=$?
    [ "$rc" = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] ||
        fail "with a display nobody answers: exit $rc, $(cat "$work/err")"
    [ -z "$(ls -A "$state/DiagnosticReports" 2>/dev/null)" ] || fail "a crash report for a missing display"

    start_receiver
    pair a
    "$receiver_bin" --quit || fail "--quit did not end the receiver"
    wait_for 5 sh -c "! kill -0 $receiver_pid 2>/dev/null" || fail "the receiver still runs after --quit"
    receiver_pid=
    wait_for 10 said a '"bye"' || fail "the shown sender heard no bye"
}

# The sender's network is cut while it streams: the receiver and the sender
# each in a network namespace of their own, joined by a veth pair, and the
# sender's end goes down. The receiver keeps sending statistics that nothing
# acknowledges now, yet the session ends with its reason within 10 s, busy
# returns to 0, and the next sender is shown. Skipped (77) where network
# namespaces are not allowed.
scenario_cut() {
    local a=quorvel-e2e-a-$$ b=quorvel-e2e-b-$$
    if ! ip netns add "$a" 2>/dev/null; then
        echo "SKIP: network namespaces are not allowed here" >&2
        exit 77
    fi
    netns+=("$a")
    ip netns add "$b" && netns+=("$b") &&
        ip -n "$a" link add va type veth peer name vb netns "$b" &&
        ip -n "$a" addr add 10.77.0.1/24 dev va && ip -n "$b" addr add 10.77.0.2/24 dev vb &&
        ip -n "$a" link set va up && ip -n "$b" link set vb up &&
        ip -n "$a" link set lo up && ip -n "$b" link set lo up || fail "no veth pair between the namespaces"
    receiver_in=(ip netns exec "$a")
    start_receiver
    local port
    port=$(txt | cut -d';' -f9)
    [ -n "$port" ] || fail "no port advertised"
    sender_in=(ip netns exec "$b")
    sender_to=(--host 10.77.0.1 --port "$port")
    pair a
    wait_for 10 busy_is 1 || fail "not busy"
    wait_for 10 stream_window >/dev/null || fail "no stream window"

    ip -n "$b" link set vb down || fail "the link did not go down"
    local cut
    cut=$(date +%s%N)
    wait_for 20 logged "Sitzung beendet: ." || fail "the session went on after the network was cut"
    local took=$((($(date +%s%N) - cut) / 1000000))
    echo "the session ended ${took} ms after the cut" >&2
    [ "$took" -le 10000 ] || fail "the session ended only ${took} ms after the cut"
    wait_for 10 no_stream_window || fail "the stream window stayed"
    wait_for 10 busy_is 0 || fail "still busy after the cut"

    # The next sender, on the receiver's side of the cut.
    sender_in=(ip netns exec "$a")
    sender_to=(--host 127.0.0.1 --port "$port")
    sender b --trust-dir "$work/sender-a" --known --stream --codec h264 --size 640x360 --fps 30
    wait_for 20 said b '"accept"' || fail "the next sender was not shown"
    wait_for 10 stream_window >/dev/null || fail "no picture for the next sender"
}

# trusted_attempts LABEL: ten attempts of the trusted sender a, each a fresh
# sender every 2 s until one is shown or 5 s have passed. Sets in_time (the
# attempts shown within 5 s) and took (their times in ms, sorted).
trusted_attempts() {
    local label=$1 attempt try begun tried now shown
    in_time=0
    took=()
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        begun=$(date +%s%N)
        shown=
        try=0
        while [ -z "$shown" ] && [ $((($(date +%s%N) - begun) / 1000000)) -le 5000 ]; do
            try=$((try + 1))
            tried=$(date +%s%N)
            sender "$label-$attempt-$try" --trust-dir "$work/sender-a" --known
            until said "$label-$attempt-$try" "Fertig: angenommen" || [ $((($(date +%s%N) - tried) / 1000000)) -ge 2000 ]; do
                sleep 0.02
            done
            now=$(date +%s%N)
            if said "$label-$attempt-$try" "Fertig: angenommen" && [ $(((now - begun) / 1000000)) -le 5000 ]; then
                shown=$(((now - begun) / 1000000))
            fi
            kill "$(sender_pid "$label-$attempt-$try")" 2>/dev/null || true
        done
        if [ -n "$shown" ]; then
            in_time=$((in_time + 1))
            took+=("$shown")
        fi
    done
    mapfile -t took < <(printf '%s\n' "${took[@]}" | sort -n)
}
# The least, the median and the greatest of took, "min/median/max ms".
took_spread() {
    [ ${#took[@]} -gt 0 ] || { echo "none"; return; }
    echo "${took[0]}/${took[$((${#took[@]} / 2))]}/${took[-1]} ms"
}

# The first paired sender a, shown and gone again; sets port to the one
# the receiver advertises.
paired_and_idle() {
    start_receiver
    pair a
    kill -INT "$(sender_pid a)"
    wait_for 10 ended a || fail "sender a did not end"
    wait_for 10 busy_is 0 || fail "still busy after the first sender"
    port=$(txt | cut -d';' -f9)
    [ -n "$port" ] || fail "no port advertised"
}

# Peers with keys nobody trusts finish their handshake and say nothing,
# connecting again as soon as they are closed: nine from three computers,
# then eight from the trusted sender's own address. A trusted sender that
# tries again every 2 s is shown within 5 s in at least 9 of 10 attempts.
scenario_crowd() {
    local port
    paired_and_idle
    sender_to=(--host 127.0.0.1 --port "$port")
    local crowd sources
    for crowd in three-computers own-address; do
        case $crowd in
            three-computers) sources="127.0.0.2 127.0.0.2 127.0.0.2 127.0.0.3 127.0.0.3 127.0.0.3 127.0.0.4 127.0.0.4 127.0.0.4" ;;
            own-address) sources="127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1" ;;
        esac
        /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/silent-peers.py" 127.0.0.1 "$port" $sources \
            >"$work/crowd-$crowd.out" 2>&1 &
        local peers=$!
        pids+=($peers)
        sleep 1  # every place taken
        trusted_attempts "$crowd"
        kill "$peers"
        wait "$peers" 2>/dev/null || true
        echo "$crowd: $in_time of 10 shown within 5 s; $(cat "$work/crowd-$crowd.out")" >&2
        [ "$in_time" -ge "$(in_time_needed)" ] || fail "$crowd: only $in_time of 10 attempts shown within 5 s"
    done
}

# in_time_needed: how many of 10 attempts must be shown within 5 s while
# strangers race the trusted sender for the receiver's places. 9 is the
# program's own speed. The sanitizer build is unoptimized and checks every
# memory access, so its receiver runs several times slower against the same
# flooding scripts and kernel: there the attempts show only that the sender
# is never locked out, and the figure is printed.
in_time_needed() { if [ "${QUORVEL_SANITIZED:-}" = 1 ]; then echo 1; else echo 9; fi; }

# flood NAME RATE FROM...: strangers connecting at RATE a second from the
# FROM addresses in the background, half of them silent, half stopping
# after the first handshake message; sets flood_pid.
flood() {
    local name=$1 rate=$2; shift 2
    /usr/bin/python3 "$e2e_dir/flood-peers.py" 127.0.0.1 "$port" "$rate" "$@" >"$work/flood-$name.out" 2>&1 &
    flood_pid=$!
    pids+=($flood_pid)
}
stop_flood() {
    kill "$flood_pid" 2>/dev/null || true
    wait "$flood_pid" 2>/dev/null || true
}
# The addresses 127.0.0.2 on, COUNT of them: the trusted sender's own /24.
flood_sources() { local i; for i in $(seq 2 $(($1 + 1))); do echo "127.0.0.$i"; done; }

# A trusted sender 40 ms away (a relay holding its bytes 20 ms each way)
# while strangers on its own network flood the receiver: 400 and 1500
# connections a second, from 3 and from 59 addresses, half of them silent
# and half stopping inside the handshake. Against the same sender without
# a flood: at least 9 of 10 attempts are shown within 5 s under each flood.
scenario_flood() {
    local port
    paired_and_idle
    /usr/bin/python3 "$e2e_dir/delay-proxy.py" 127.0.0.1 "$port" 20 >"$work/proxy.out" 2>&1 &
    pids+=($!)
    wait_for 10 grep -q '^port ' "$work/proxy.out" || fail "the relay did not start"
    sender_to=(--host 127.0.0.1 --port "$(sed -n 's/^port //p' "$work/proxy.out")")

    trusted_attempts no-flood
    local base_in=$in_time base_median=${took[$((${#took[@]} / 2))]:-0}
    echo "no flood: $in_time of 10 shown within 5 s, $(took_spread)" >&2
    [ "$base_in" -ge 9 ] || fail "without a flood only $base_in of 10 attempts were shown"
    local rate from failed=
    for rate in 400 1500; do
        for from in 3 59; do
            flood "$rate-$from" "$rate" $(flood_sources "$from")
            sleep 3  # the places fill
            trusted_attempts "flood-$rate-$from"
            stop_flood
            local median=${took[$((${#took[@]} / 2))]:-0}
            echo "$rate/s from $from: $in_time of 10 shown within 5 s, $(took_spread);" \
                "ratio shown $(awk "BEGIN {printf \"%.2f\", $in_time / $base_in}")," \
                "ratio median time $(awk "BEGIN {printf \"%.2f\", $median / $base_median}") (flood / no flood);" \
                "$(cat "$work/flood-$rate-$from.out")" >&2
            [ "$in_time" -ge "$(in_time_needed)" ] || failed+=" $rate/s from $from: $in_time of 10;"
        done
    done
    [ -z "$failed" ] || fail "too few attempts shown within 5 s:$failed"
    kill -0 "$receiver_pid" || fail "the receiver ended"
}

# A flood that would use up the receiver's descriptors under a limit of
# 1024 (soft and hard, so that it cannot be raised): connections that never
# authenticated are closed at once and accepting only pauses, so the
# listener keeps its port and the trusted sender is shown during the flood.
scenario_descriptors() {
    local port
    receiver_in=(prlimit --nofile=1024)
    paired_and_idle
    grep -q "^Max open files *1024 *1024" "/proc/$receiver_pid/limits" ||
        fail "the limit did not reach the receiver: $(grep 'open files' "/proc/$receiver_pid/limits")"
    sender_to=(--host 127.0.0.1 --port "$port")
    local most=0 n i
    # Three floods at once: more than one process can open.
    for i in 1 2 3; do
        flood "descriptors-$i" 2000 $(flood_sources 3)
        floods+=("$flood_pid")
    done
    for i in $(seq 20); do
        n=$(ls "/proc/$receiver_pid/fd" | wc -l)
        [ "$n" -gt "$most" ] && most=$n
        sleep 0.1
    done
    trusted_attempts descriptors
    for flood_pid in "${floods[@]}"; do stop_flood; done
    echo "under the flood: $in_time of 10 shown within 5 s, $(took_spread); at most $most descriptors open;" \
        "$(cat "$work"/flood-descriptors-*.out | tr '\n' ' ')" >&2
    [ "$in_time" -ge "$(in_time_needed)" ] || fail "only $in_time of 10 attempts shown within 5 s during the flood"
    local after
    after=$(txt | cut -d';' -f9)
    [ "$after" = "$port" ] || fail "the port moved from $port to $after"
    ss -ltnH "sport = :$port" | grep -q . || fail "nothing listens on port $port any more"
    kill -0 "$receiver_pid" || fail "the receiver ended"
}

no_panel() { ! panel >/dev/null; }

# The pairing panel's close button, clicked on the frame the window manager
# draws around it, refuses the pairing as "Ablehnen" does: the sender is told
# and the panel goes away.
scenario_panel_close() {
    start_receiver
    sender c --confirm --stream
    wait_for 20 said c "Kopplungscode" || fail "c got no code"
    wait_for 15 panel >/dev/null || fail "no pairing panel"
    local id frame info x y w h
    id=$(panel)
    # The outermost window of the receiver's panel below the root: openbox's frame.
    frame=$id
    while :; do
        local parent
        parent=$(xwininfo -id "$frame" -tree | awk '/Parent window id/ {print $4}')
        [ -n "$parent" ] && [ "$(xwininfo -id "$parent" | awk '/Window id/ {print $4}')" != \
            "$(xwininfo -root | awk '/Window id/ {print $4}')" ] || break
        frame=$parent
    done
    [ "$frame" != "$id" ] || fail "the panel has no frame of the window manager"
    info=$(xwininfo -id "$frame")
    x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
    w=$(awk '/Width:/ {print $2}' <<<"$info")
    local top
    top=$(( $(xwininfo -id "$id" | awk '/Absolute upper-left Y/ {print $4}') - y ))
    [ "$top" -gt 8 ] || fail "the frame has no title bar ($top pixels)"
    [ -n "${KEEP:-}" ] && import -window root "$work/panel-frame.png" 2>/dev/null
    # The close button is the rightmost one of the title bar.
    xdotool mousemove $((x + w - top / 2 - 2)) $((y + top / 2)) click 1
    wait_for 20 ended c || fail "closing the panel did not end the pairing"
    said c "hat die Kopplung abgelehnt" || fail "the sender was not told of the refusal"
    wait_for 10 no_panel || fail "the panel stayed"
    kill -0 "$receiver_pid" || fail "the receiver ended"
}

# The status line of the real window, read as a screen reader reads it (the
# desktop's accessibility bus): "Bereit" while all is well, the reason while
# the network cannot find this computer (Avahi stopped) or no sound can play
# (the sound server gone), and "Bereit" again once each is back.
status_line() {
    timeout 20 /usr/bin/python3 "$e2e_dir/window-texts.py" 2>/dev/null | grep '^Status: ' | head -1
}
status_is() { [ "$(status_line)" = "Status: $1" ]; }
start_sound() {
    pulseaudio -D --exit-idle-time=-1 --system=false -n --use-pid-file=yes \
        --load="module-null-sink sink_name=test_sink rate=48000 channels=2" \
        --load=module-native-protocol-unix >>"$work/pulse.log" 2>&1 || true
    wait_for 10 test -f "$run/pulse/pid" || fail "no sound server"
    pids+=($(cat "$run/pulse/pid"))
}
scenario_status() {
    local avahi="bash $e2e_dir/../discovery/avahi-test.sh"
    # Qt looks for the accessibility bus only as it starts.
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null ||
        fail "no accessibility bus"
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
    start_receiver
    wait_for 15 status_is "Bereit" || fail "at the start: $(status_line)"

    $avahi stop-daemon "$avahi_dir" || fail "Avahi did not stop"
    if ! wait_for 20 status_is "Nicht auffindbar: Avahi läuft nicht"; then
        local shown; shown=$(status_line)
        $avahi start-daemon "$avahi_dir"
        fail "with Avahi stopped: $shown"
    fi
    $avahi start-daemon "$avahi_dir" || fail "Avahi did not start again"
    wait_for 20 status_is "Bereit" || fail "with Avahi back: $(status_line)"

    local pulse; pulse=$(cat "$run/pulse/pid")
    kill "$pulse"
    wait_for 10 sh -c "! kill -0 $pulse 2>/dev/null" || fail "the sound server did not end"
    wait_for 20 status_is "Kein Ton: kein Soundserver" || fail "without a sound server: $(status_line)"
    start_sound
    wait_for 20 status_is "Bereit" || fail "with the sound server back: $(status_line)"
}

# The program's own key path on the X server, under setxkbmap: the key left
# of 1 reaches the sender as an ANSI keyboard's (0x32) or an ISO keyboard's
# (0x0A) by the layout, not by the pc105 model every Debian system names;
# once the key beside the left Shift was pressed, as an ISO keyboard's; as
# the keyboard type the user set, after a restart. The hot key, pressed
# while the program is busy (stopped) with a plain Return waiting before
# it, toggles once, and the plain Return reaches the sender.
key_sent() {
    local before
    before=$(count "$1" "Eingabe: key down")
    xdotool key "$2"
    wait_for 5 sh -c "[ \$(grep -c 'Eingabe: key down' '$work/sender-$1.out') -gt $before ]" || return 1
    grep "Eingabe: key down" "$work/sender-$1.out" | tail -1 | sed 's/.*(0x\([0-9A-F]*\)).*/\1/'
}
keyboard() {
    setxkbmap "$@" || fail "setxkbmap $*"
    # The receiver reads the new keymap's names when the server says so.
    sleep 0.5
}
expect_sent() {
    local tag=$1 keycode=$2 code=$3 why=$4 got
    got=$(key_sent "$tag" "$keycode") || fail "key code $keycode did not reach sender $tag ($why)"
    [ "$got" = "$code" ] || fail "key code $keycode reached sender $tag as 0x$got, not 0x$code ($why)"
}
# Control handed back and taken again by the hot key, with the modifiers let
# go before Return (as xdotool key does) and after it: each switch leaves
# the sender holding nothing, so "c" arrives plain, and so does "c" after a
# tapped Control. Forwarding is on before and after.
last_sent() { grep "Eingabe: $2" "$work/sender-$1.out" | tail -1; }
plain_c() {
    local tag=$1 why=$2 before got
    before=$(count "$tag" "Eingabe: key down C (0x08)")
    xdotool key c
    wait_for 5 sh -c "[ \$(grep -c 'Eingabe: key down C (0x08)' '$work/sender-$tag.out') -gt $before ]" ||
        fail "c did not reach sender $tag ($why)"
    got=$(last_sent "$tag" "key down C (0x08)")
    [ "${got##* }" = - ] || fail "c reached sender $tag as '$got' ($why)"
}
# The modifier keys the sender's own record holds: each flags event says
# whether its key is down now.
sender_holds() {
    awk '/Eingabe: flags / {
        match($0, /\(0x[0-9A-F]+\)/); code = substr($0, RSTART + 3, 2)
        name = code ~ /3B|3E/ ? "Control" : code ~ /3A|3D/ ? "Option" : code ~ /37|36/ ? "Command" : code ~ /38|3C/ ? "Shift" : ""
        if (name == "") next
        n = split($NF, set, "+"); down = 0
        for (i = 1; i <= n; i++) if (set[i] == name) down = 1
        held[code] = down
    }
    END { for (code in held) if (held[code]) printf "0x%s ", code }' "$work/sender-$1.out"
}
round_trip() {
    local tag=$1 order busy wanted modes got
    for order in modifiers_first return_first; do
      for busy in no yes; do
        for wanted in false true; do
            modes=$(count "$tag" '"controlMode"')
            # Busy: the receiver reads the whole hot key at once.
            [ $busy = yes ] && kill -STOP "$receiver_pid"
            if [ $order = modifiers_first ]; then
                xdotool key ctrl+alt+super+Return
            else
                xdotool keydown ctrl keydown alt keydown super key Return keyup super keyup alt keyup ctrl
            fi
            [ $busy = yes ] && kill -CONT "$receiver_pid"
            wait_for 10 sh -c "[ \$(grep -c '\"controlMode\"' '$work/sender-$tag.out') -gt $modes ]" ||
                fail "the hot key did nothing ($order, busy $busy)"
            grep '"controlMode"' "$work/sender-$tag.out" | tail -1 | grep -q "\"forwarding\":$wanted" ||
                fail "forwarding is not $wanted after the hot key ($order, busy $busy)"
            got=$(sender_holds "$tag")
            [ -z "$got" ] || fail "sender $tag holds $got after forwarding became $wanted ($order, busy $busy)"
        done
        plain_c "$tag" "after a round trip, $order, busy $busy"
        xdotool key ctrl
        plain_c "$tag" "after a round trip, $order, busy $busy, and a tapped Control"
        got=$(last_sent "$tag" "flags ")
        [ -z "$got" ] || [ "${got##* }" = - ] || fail "sender $tag still holds a modifier: '$got' ($order, busy $busy)"
      done
    done
}

not_advertised() { ! advertised; }
scenario_keys() {
    local left_of_1=49 beside_shift=94
    keyboard -model pc105 -layout us
    start_receiver
    pair a
    wait_for 20 said a '"controlMode":{"forwarding":true}' || fail "forwarding did not begin"
    wait_for 10 stream_window >/dev/null || fail "no stream window"
    expect_sent a $left_of_1 32 "US layout on the default model"
    keyboard -model pc105 -layout de
    expect_sent a $left_of_1 0A "German layout"
    keyboard -model pc104 -layout de
    expect_sent a $left_of_1 32 "German layout on a model without the key beside the left Shift"
    keyboard -model pc105 -layout us
    expect_sent a $beside_shift 32 "the key only ISO keyboards have"
    expect_sent a $left_of_1 0A "US layout, after the key beside the left Shift"

    # Return, then the hot key, while the receiver cannot read: both wait
    # for it together. Fingers leave Return before the modifiers. Control
    # here first, then with the sender.
    xdotool key ctrl+alt+super+Return
    wait_for 10 said a '"controlMode":{"forwarding":false}' || fail "the hot key did not hand control back"
    local modes returns wanted plain
    for wanted in true false; do
        # The plain Return is the sender's only while forwarding.
        plain=0
        [ $wanted = false ] && plain=2
        modes=$(count a '"controlMode"')
        returns=$(count a "Eingabe: key .* Return (0x24)")
        kill -STOP "$receiver_pid"
        xdotool key Return keydown ctrl keydown alt keydown super key Return keyup super keyup alt keyup ctrl
        kill -CONT "$receiver_pid"
        wait_for 10 sh -c "[ \$(grep -c '\"controlMode\"' '$work/sender-a.out') -gt $modes ]" ||
            fail "the hot key after a plain Return did nothing"
        sleep 1
        [ "$(count a '"controlMode"')" = $((modes + 1)) ] ||
            fail "the hot key after a plain Return toggled $(($(count a '"controlMode"') - modes)) times"
        grep '"controlMode"' "$work/sender-a.out" | tail -1 | grep -q "\"forwarding\":$wanted" ||
            fail "forwarding is not $wanted after the hot key"
        [ "$(count a "Eingabe: key .* Return (0x24)")" = $((returns + plain)) ] ||
            fail "the sender got $(($(count a "Eingabe: key .* Return (0x24)") - returns)) Return events"
    done
    # Forwarding is off now: take control, then the round trips.
    xdotool key ctrl+alt+super+Return
    wait_for 10 sh -c "grep '\"controlMode\"' '$work/sender-a.out' | tail -1 | grep -q '\"forwarding\":true'" ||
        fail "the hot key did not take control"
    round_trip a

    # The keyboard type the user set outweighs what the keyboard shows.
    "$receiver_bin" --quit || fail "--quit did not end the receiver"
    wait_for 5 sh -c "! kill -0 $receiver_pid 2>/dev/null" || fail "the receiver still runs after --quit"
    receiver_pid=
    # The next sender must not find the old one's record.
    wait_for 15 not_advertised || fail "the ended receiver is still advertised"
    python3 - "$XDG_CONFIG_HOME/Quorvel/defaults.json" <<'PY' || fail "no settings to change"
import json, sys
path = sys.argv[1]
settings = json.load(open(path))
settings["keyboardType"] = "ansi"
json.dump(settings, open(path, "w"))
PY
    keyboard -model pc105 -layout de
    local starts
    starts=$(grep -c "Empfänger (ältere Macs) startet" "$log")
    launch >>"$work/receiver.out" 2>&1 &
    receiver_pid=$!
    wait_for 15 sh -c "[ \$(grep -c 'Empfänger (ältere Macs) startet' '$log') -gt $starts ]" ||
        fail "the receiver did not start again"
    wait_for 15 advertised || fail "the receiver is not advertised again"
    sender b --trust-dir "$work/sender-a" --known --stream --codec h264 --size 640x360 --fps 30
    wait_for 20 said b '"controlMode":{"forwarding":true}' || fail "forwarding did not begin for the next sender"
    wait_for 10 stream_window >/dev/null || fail "no stream window for the next sender"
    expect_sent b $left_of_1 32 "German layout, ANSI chosen"
}

# Without Qt's Wayland platform (qt6-wayland not installed; here its folder
# is covered by one without it), a Wayland session with Xwayland gets the
# receiver on X11 and one log line naming the package, whether Wayland is
# only Qt's preference or asked for by name. Without an X server as well,
# the connection message stays.
scenario_no_qt_wayland() {
    local platforms farm platform starts=0 rc
    platforms=$(qtpaths6 --query QT_INSTALL_PLUGINS)/platforms
    [ -e "$platforms/libqxcb.so" ] || fail "no Qt platform folder at $platforms"
    farm=$work/platforms
    mkdir -p "$farm"
    find "$platforms" -maxdepth 1 -name '*.so' ! -name 'libqwayland-*' -exec cp {} "$farm" \;
    mount --bind "$farm" "$platforms" || fail "Qt's platform folder could not be covered"
    ! ls "$platforms" | grep -q wayland || fail "the Wayland platform is still there: $(ls "$platforms")"
    export WAYLAND_DISPLAY=wayland-none
    for platform in "" wayland; do
        if [ -z "$platform" ]; then unset QT_QPA_PLATFORM; else export QT_QPA_PLATFORM=$platform; fi
        start_receiver
        starts=$((starts + 1))
        wait_for 10 sh -c "xdotool search --onlyvisible --pid $receiver_pid | grep -q ." ||
            fail "no status window on X11 (QT_QPA_PLATFORM=$platform)"
        [ "$(grep -c "Qt-Plattform „wayland“ fehlt (Paket qt6-wayland): Start über X11 auf $DISPLAY" "$log")" = $starts ] ||
            fail "the missing Wayland platform was not logged once (QT_QPA_PLATFORM=$platform): $(grep qt6-wayland "$log")"
        ! grep -q 'platform plugin "wayland"' "$work/receiver.out" || fail "Qt looked for its Wayland platform"
        "$receiver_bin" --quit || fail "--quit did not end the receiver"
        wait_for 10 sh -c "! kill -0 $receiver_pid 2>/dev/null" || fail "the receiver still runs after --quit"
        receiver_pid=
    done
    rc=0; env -u DISPLAY "$receiver_bin" 2>"$work/err" || rc=$?
    [ "$rc" = 1 ] && [ "$(cat "$work/err")" = "Keine Verbindung zur grafischen Sitzung (wayland-none)." ] ||
        fail "without Wayland's platform and X11: exit $rc, $(cat "$work/err")"
}

# Two monitors on one X screen (monitors of its own, as xrandr --setmonitor
# makes them): the built-in panel on the left, an external one on the right.
# The user chose the external one; the picture, the advertised size and the
# stream window follow it, back to the panel when it is unplugged during a
# session and onto it again when it comes back.
window_at() {  # X WIDTH: the receiver's visible window there, of the whole height
    local id
    for id in $(xdotool search --onlyvisible --pid "$receiver_pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$X" = "$1" ] && [ "$WIDTH" = "$2" ] && [ "$HEIGHT" = 1080 ] && { echo "$id"; return 0; }
    done
    return 1
}
pw_is() { txt | grep -q "\"pw=$1\""; }
scenario_monitors_bare() {
    # Without a window manager nothing else holds the server, which would
    # forget the monitors when its last client goes.
    xprop -root -spy >/dev/null 2>&1 &
    pids+=($!)
    sleep 0.3
    xrandr --setmonitor eDP-1 1280/290x1080/170+0+0 none || fail "no monitor eDP-1"
    xrandr --setmonitor HDMI-1 640/530x1080/300+1280+0 none || fail "no monitor HDMI-1"
    [ "$(xrandr --listmonitors | head -1)" = "Monitors: 3" ] || fail "the monitors were not made: $(xrandr --listmonitors)"
    mkdir -p "$home/.config/Quorvel"
    echo '{"pictureDisplay": "HDMI-1"}' >"$home/.config/Quorvel/defaults.json"

    start_receiver
    wait_for 15 pw_is 640 || fail "the chosen monitor's width is not advertised: $(txt)"
    pair a
    wait_for 10 window_at 1280 640 >/dev/null || fail "the picture is not on the chosen monitor"

    xrandr --delmonitor HDMI-1 || fail "HDMI-1 could not be removed"
    wait_for 10 window_at 0 1280 >/dev/null || fail "the picture did not go back to the built-in panel"
    wait_for 15 pw_is 1280 || fail "the panel's width is not advertised once HDMI-1 is gone: $(txt)"
    said a '"pauseVideo":{"_0":false}' || fail "the session did not run"
    ended a && fail "the session ended with the monitor"

    xrandr --setmonitor HDMI-1 640/530x1080/300+1280+0 none || fail "HDMI-1 could not come back"
    wait_for 10 window_at 1280 640 >/dev/null || fail "the picture did not return to the chosen monitor"
    wait_for 15 pw_is 640 || fail "the chosen monitor's width is not advertised again: $(txt)"
    grep -q '"pictureDisplay": *"HDMI-1"' "$home/.config/Quorvel/defaults.json" ||
        fail "the choice was not kept: $(cat "$home/.config/Quorvel/defaults.json")"
}

# The statistics overlay, toggled by its chord while a known clip streams as
# it was coded: a constant 1.5 Mbit/s at 30 frames a second, light grey in
# the corner where the overlay goes. While shown, the receiver logs its figures
# every second: the bitrate is within 5 % of what the sender's log says it
# sent (the clip's coded pictures by their number, sizes from ffprobe), the
# received and decoded rates within 5 % of the stream's, and every decoded
# picture drawn or replaced. The screen shows the overlay's dark plate with
# its text in the corner, and not before or after; the chord's key never
# reaches the sender, which holds none of its modifiers afterwards.
stats_clip() {
    ffmpeg -v error -f lavfi -i testsrc2=size=640x360:rate=30 -t 30 -pix_fmt yuv420p \
        -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 30 -b:v 1500k -maxrate 1500k -bufsize 500k \
        -x264-params nal-hrd=cbr:force-cfr=1 "$work/clip.mp4" &&
        ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 "$work/clip.mp4" >"$work/clip-sizes.txt"
}
# corner SHOT: the mean and the brightest grey of the overlay's corner (the
# picture's top right, a plain light grey of the clip's), 0 to 1.
corner() { convert "$1" -crop 200x90+1700+20 +repage -colorspace gray -format "%[fx:mean] %[fx:maxima]" info:; }
statistics_lines() { grep -c "Empfänger: Statistik bild=" "$log" || true; }
scenario_stats() {
    stats_clip || fail "ffmpeg could not make the clip"
    start_receiver
    pair a --coded-file "$work/clip.mp4" --sent-log "$work/sent.txt"
    wait_for 20 sh -c "[ \$(grep -c '\"frameShown\"' '$work/sender-a.out') -ge 30 ]" || fail "the clip was not shown"
    wait_for 10 stream_window >/dev/null || fail "no stream window"
    sleep 1
    import -window root "$work/before.png" || fail "no screenshot before"

    xdotool key ctrl+alt+super+s
    wait_for 5 logged "Empfänger: Statistik eingeblendet" || fail "the chord did not show the statistics"
    wait_for 15 sh -c "[ \$(grep -c 'Empfänger: Statistik bild=' '$log') -ge 8 ]" || fail "no statistics lines"
    import -window root "$work/shown.png" || fail "no screenshot with the overlay"
    xdotool key ctrl+alt+super+s
    wait_for 5 logged "Empfänger: Statistik ausgeblendet" || fail "the chord did not hide the statistics"
    local shown; shown=$(statistics_lines)
    sleep 2
    import -window root "$work/after.png" || fail "no screenshot after"
    [ "$(statistics_lines)" -le $((shown + 1)) ] || fail "statistics still logged once hidden"
    kill -INT "$(sender_pid a)"
    wait_for 10 ended a || fail "sender a did not end"
    # S is 0x01 on the sender's side.
    grep -q "Eingabe: key .*(0x01)" "$work/sender-a.out" && fail "the statistics chord reached the sender"
    # Its modifiers went to the sender as they were pressed, and all came up again.
    grep "Eingabe: flags" "$work/sender-a.out" | tail -1 | grep -q ' -$' ||
        fail "the sender was left holding a modifier of the chord"

    grep "Empfänger: Statistik bild=" "$log" >"$work/statistics.txt"
    python3 - "$work/statistics.txt" "$work/sent.txt" "$work/clip-sizes.txt" "$(corner "$work/before.png")" \
        "$(corner "$work/shown.png")" "$(corner "$work/after.png")" <<'PY' || fail "the statistics do not agree"
import re, sys
lines = [dict(re.findall(r"(\w+)=(\S+)", l)) for l in open(sys.argv[1])]
sizes = [int(s) for s in open(sys.argv[3]) if s.strip()]
sent = [(float(at), int(k)) for at, k in (l.split() for l in open(sys.argv[2]))]
fps = 30
errors = []
# The first line's second began before the chord, the last one may reach the
# end: the seconds between count.
steady = lines[1:-1]
if len(steady) < 5:
    sys.exit("only %d steady statistics lines" % len(steady))
for l in steady:
    if (l["bild"], l["codec"], l["decoder"]) != ("640x360", "h264", "software"):
        errors.append("stream or decoder: %s %s %s" % (l["bild"], l["codec"], l["decoder"]))
    for key in ("rtt_ms", "dekodieren_ms", "dekodieren_p99_ms", "warten_ms", "warten_p99_ms", "audiopuffer_ms"):
        if not re.fullmatch(r"\d+(\.\d+)?", l[key]):
            errors.append("%s not measured: %s" % (key, l[key]))
    if float(l["dekodieren_p99_ms"]) < float(l["dekodieren_ms"]) or float(l["warten_p99_ms"]) < float(l["warten_ms"]):
        errors.append("a 99th percentile below its mean: %s" % l)
mean = lambda key: sum(float(l[key]) for l in steady) / len(steady)
# What the sender sent: its pictures by number, from the first sent to the last.
span = sent[-1][0] - sent[0][0]
sender_kbit = sum(sizes[k] for _, k in sent[1:]) * 8 / span / 1000
received_kbit = mean("kbit")
print("bitrate: received %.1f kbit/s, sent %.1f kbit/s" % (received_kbit, sender_kbit))
if abs(received_kbit / sender_kbit - 1) > 0.05:
    errors.append("bitrate %.1f kbit/s against %.1f sent" % (received_kbit, sender_kbit))
sender_fps = (len(sent) - 1) / span
print("rates: sent %.2f, received %.2f, decoded %.2f, drawn %.2f, replaced %.2f" %
      (sender_fps, mean("empfangen"), mean("dekodiert"), mean("gezeichnet"), mean("ersetzt")))
for key in ("empfangen", "dekodiert"):
    if abs(mean(key) / fps - 1) > 0.05:
        errors.append("%s %.2f a second, the stream has %d" % (key, mean(key), fps))
shown = mean("gezeichnet") + mean("ersetzt")
if abs(shown / mean("dekodiert") - 1) > 0.05:
    errors.append("drawn and replaced %.2f a second, decoded %.2f" % (shown, mean("dekodiert")))
if int(steady[-1]["nicht_dekodiert"]) > 0:
    errors.append("frames not decoded: %s" % steady[-1]["nicht_dekodiert"])
# The corner: light grey before and after (0.78), the dark plate with white text while shown.
(b_mean, _), (s_mean, s_max), (a_mean, _) = [map(float, c.split()) for c in sys.argv[4:7]]
print("corner: before %.2f, shown %.2f (brightest %.2f), after %.2f" % (b_mean, s_mean, s_max, a_mean))
if not (b_mean > 0.7 and a_mean > 0.7 and s_mean < 0.5 and s_max > 0.9):
    errors.append("the overlay is not on the screen as it should be")
if errors:
    sys.exit("\n".join(errors))
PY
}
