#!/usr/bin/env bash
# Whole-program figures of the receiver on one machine, each against a floor
# measured in the same run on the same frames:
#
#   glass to glass   the sender's capture timestamp to the receiver's
#                    acknowledgement of the shown picture (frameShown), 1080p60
#                    H.264 and HEVC, against encode + decode of the same frames
#                    in one process (codec_floor); then the receiver's share
#                    alone: less the sender's own encode in the same session,
#                    against the decode alone (both programs share this
#                    computer, so a slower encode here is no receiver's doing)
#   first picture    the accept to the first shown picture, against the
#                    sender's own time from the accept to its first keyframe
#                    handed over (encoder opened, first picture encoded) in
#                    the same session
#   two cores        the receiver and the X server pinned to two cores
#                    (taskset): frames shown per second and the added latency
#   steady state     20 000 frames at 1080p, the receiver's resident memory and
#                    open descriptors sampled: growth after the warm-up
#   on the screen    pictures that reach the screen per second, CPU per
#                    picture and drawings without a new picture, 1080p60 H.264
#                    and HEVC, 2160p60 HEVC and 2160p30 H.264 shown on the
#                    1080p screen, 720p60 H.264 shown scaled up: the receiver
#                    drawing with OpenGL and in software, fed the clip's own
#                    coded pictures by the sender, against mpv --vo=gpu and
#                    --vo=x11 playing the same file on the same X server and
#                    renderer (mpv is installed from Debian when missing); the
#                    software drawing and mpv --vo=x11 once more on two
#                    cores, the X server on the same two; and CPU per
#                    picture with the statistics overlay shown, against
#                    the same drawing with it hidden
#   memory           the idle receiver's resident memory before its first
#                    session and after 1, 10 and 35 sessions of 1080p
#
#   bench/app/receiver-bench.sh [BUILD_DIR]      (default: build)
#   BENCH_SECTIONS="screen memory" picks sections (glass twocores steady
#   screen memory); BENCH_PLAYER_CORES, BENCH_SENDER_CORES, BENCH_METER_CORES
#   place the programs of the screen section (default 8-11, 4-7 and 14), and
#   BENCH_SCREEN_CASES picks its cases (1080p60-h264 1080p60-hevc
#   2160p60-hevc 2160p30-h264 720p60-h264, and overlay: the statistics
#   overlay shown against hidden) and BENCH_SCREEN_RUNS its players
#   (opengl software gpu x11 two x11two, and with BENCH_BASE_RECEIVER=PROGRAM
#   another build's receiver, "base" and "basetwo", to compare before and
#   after a change in one run); BENCH_PERF_DIR=DIR keeps a perf
#   profile of each measured player there.
#
# Everything runs privately: an Xvfb, a session bus, a system bus with an
# Avahi daemon on loopback (the test fixture), a scratch home for each side,
# and the two sides trusting each other already, so no pairing is needed.
#
# Xvfb draws through Mesa's software rasterizer, which by default spreads
# every full-screen picture over one thread a core: those threads then
# compete with both programs' codecs for this one computer (measured: the
# HEVC median three to four times higher, the sender's encode twice as
# slow), where a graphics card would do the drawing on its own. The receiver
# here draws with two rasterizer threads (LP_NUM_THREADS=2): about 25
# pictures a second at 1080p, and the codecs keep their cores. frameShown
# answers a decoded picture, so the drawing rate is only in the screen
# section's figures.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
receiver=$build/src/app/quorvel-empfaenger
sender=$build/tools/sender/quorvel-sender
floor=$build/bench/app/codec_floor
work=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
    bash "$root/tests/discovery/avahi-test.sh" stop "$work/avahi" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

exec 5<> <(:)
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 20 display <&5
export DISPLAY=":$display"
mkdir -p "$work/avahi"
bash "$root/tests/discovery/avahi-test.sh" start "$work/avahi" >/dev/null
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/avahi/bus.sock"
session=$(dbus-daemon --session --fork --print-address=1 --print-pid=6 6>"$work/session.pid" \
    --address="unix:path=$work/session.sock")
pids+=("$(cat "$work/session.pid")")
export DBUS_SESSION_BUS_ADDRESS=$session

# ---- two sides that trust each other -----------------------------------------
rx=$work/rx tx=$work/tx
mkdir -p "$rx/.config/Quorvel" "$rx/.local/share/Quorvel" "$rx/run" "$tx/trust"
chmod 700 "$rx/run" "$rx/.local/share/Quorvel" "$tx/trust"
keypair() {  # DIR: identity.key there; prints the Base64 of the public key
    openssl genpkey -algorithm x25519 -out "$1/key.pem" 2>/dev/null
    openssl pkey -in "$1/key.pem" -outform DER | tail -c 32 >"$1/identity.key"
    chmod 600 "$1/identity.key"
    openssl pkey -in "$1/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0
}
rxid=BENCH-RECEIVER-$$ txid=BENCH-SENDER-$$
rxkey=$(keypair "$rx/.local/share/Quorvel")
txkey=$(keypair "$tx/trust")
echo "{\"installID\":\"$rxid\"}" >"$rx/.config/Quorvel/defaults.json"
echo "[{\"id\":\"$txid\",\"key\":\"$txkey\",\"name\":\"Bench Sender\",\"model\":\"Mac14,2\",\"added\":0}]" \
    >"$rx/.local/share/Quorvel/trusted.json"
echo "[{\"id\":\"$rxid\",\"key\":\"$rxkey\",\"name\":\"Bench\",\"model\":\"Mac\",\"added\":0}]" >"$tx/trust/trusted.json"
echo "$txid" >"$tx/trust/sender-id"
chmod 600 "$rx/.local/share/Quorvel/trusted.json" "$tx/trust/trusted.json"

rxpid= port=
rxlog=$rx/.local/state/Quorvel/Quorvel.log
start_receiver() {  # [taskset cores]
    local log=$rxlog
    rm -f "$log"
    if [ -n "${1:-}" ]; then set -- taskset -c "$1"; fi
    # A host name of this run's own where the machine allows it: benches of
    # other checkouts on this computer advertise on the same loopback, and a
    # receiver renamed over and over by their receivers never comes up.
    if unshare --uts true 2>/dev/null; then set -- "$@" unshare --uts sh -c 'hostname "$0" && exec "$1"' "bench-$$"; fi
    env HOME="$rx" XDG_CONFIG_HOME="$rx/.config" XDG_DATA_HOME="$rx/.local/share" XDG_RUNTIME_DIR="$rx/run" \
        LANGUAGE=de QT_QPA_PLATFORM=xcb LP_NUM_THREADS=2 QUORVEL_DRAWING="${drawing:-}" "$@" "${receiverBinary:-$receiver}" \
        >"$work/receiver.out" 2>&1 &
    rxpid=$!
    pids+=("$rxpid")
    port=
    for _ in $(seq 200); do
        port=$(grep -o 'Port [0-9]*' "$log" 2>/dev/null | head -n 1 | cut -d' ' -f2 || true)
        [ -n "$port" ] && return 0
        sleep 0.1
    done
    echo "receiver did not come up:" >&2
    cat "$work/receiver.out" "$log" >&2 || true
    exit 1
}
stop_receiver() {
    kill "$rxpid" 2>/dev/null || true
    wait "$rxpid" 2>/dev/null || true
}
# stream CODEC FPS SECONDS: the sender's statistics line
stream() {
    "$sender" --host 127.0.0.1 --port "$port" --known --trust-dir "$tx/trust" --stream --codec "$1" \
        --size 1920x1080 --fps "$2" --seconds "$3" --cursor --stats >"$work/sender.out" 2>&1 || true
    grep '^Statistik:' "$work/sender.out" || { cat "$work/sender.out" >&2; echo "Statistik: shown=0"; }
}
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
# BENCH_SECTIONS picks some of: glass twocores steady screen memory (default all).
want() { [ -z "${BENCH_SECTIONS:-}" ] || [[ " $BENCH_SECTIONS " == *" $1 "* ]]; }
# BENCH_SCREEN_RUNS picks the screen section's players: opengl software gpu
# x11 two x11two (default all); those left out count as 0.
run() { [ -z "${BENCH_SCREEN_RUNS:-}" ] || [[ " $BENCH_SCREEN_RUNS " == *" $1 "* ]]; }

if want glass; then
echo "== glass to glass and first picture (1080p60, 10 s each)"
start_receiver
for codec in h264 hevc; do
    s=$(stream "$codec" 60 10)
    f=$("$floor" "$codec" 1920x1080 60 600 2>/dev/null)
    gm=$(field "$s" median_ms) gp=$(field "$s" p99_ms) fm=$(field "$f" median_ms) fp=$(field "$f" p99_ms)
    # frameShown acknowledges every fourth frame: the sender takes off the
    # time between handing over the first frame and the acknowledged one.
    firstPicture=$(field "$s" first_picture_ms) key=$(field "$s" first_keyframe_ms)
    echo "$codec glass median ${gm} ms p99 ${gp} ms; floor median ${fm} ms p99 ${fp} ms; frames acknowledged $(field "$s" shown)"
    awk -v g="$gm" -v f="$fm" -v gp="$gp" -v fp="$fp" -v c="$codec" 'BEGIN {
        printf "ratio %s glass median: %.3f (floor / glass), added %.2f ms (goal under 16.7)\n", c, f / g, g - f
        printf "ratio %s glass p99: %.3f (floor / glass), added %.2f ms\n", c, fp / gp, gp - fp }'
    awk -v g="$gm" -v e="$(field "$s" encode_median_ms)" -v d="$(field "$f" decode_median_ms)" -v c="$codec" 'BEGIN {
        printf "%s receiver share: glass median less the sender'"'"'s encode median (%.2f ms) %.2f ms; floor decode median %.2f ms\n", c, e, g - e, d
        r = g - e > 0.001 ? g - e : 0.001
        printf "ratio %s receiver share: %.3f (floor decode / receiver share), added %.2f ms\n", c, d / r, g - e - d }'
    awk -v p="$firstPicture" -v k="$key" -v c="$codec" 'BEGIN {
        printf "%s accept to first picture: %.1f ms, encoder first keyframe %.1f ms, above it %.1f ms (goal under 150)\n", c, p, k, p - k }'
    echo "$codec encoder first keyframe in one process, without opening it: $(field "$f" first_keyframe_ms) ms"
done
stop_receiver
fi

if want twocores; then
echo "== two cores (receiver and X server on cores 0 and 1, 1080p60, 15 s each)"
xAffinity=$(taskset -p "${pids[0]}" | awk '{ print $NF }')
taskset -acp 0,1 "${pids[0]}" >/dev/null
start_receiver 0,1
for codec in h264 hevc; do
    s=$(stream "$codec" 60 15)
    echo "$codec on two cores: receiver shows $(field "$s" fps) frames/s of 60 sent, glass median $(field "$s" median_ms) ms p99 $(field "$s" p99_ms) ms"
    awk -v f="$(field "$s" fps)" -v c="$codec" 'BEGIN { printf "ratio %s two cores frames shown: %.3f (shown / sent)\n", c, f / 60 }'
done
stop_receiver
taskset -ap "$xAffinity" "${pids[0]}" >/dev/null
fi

if want steady; then
echo "== steady state (20 000 frames of 1080p H.264 at 240/s)"
start_receiver
sample() { echo "$(awk '/VmRSS/ { print $2 }' "/proc/$rxpid/status") $(ls "/proc/$rxpid/fd" | wc -l)"; }
( stream h264 240 84 >"$work/steady.stats" ) &
streamer=$!
sleep 12
read -r rssWarm fdWarm <<<"$(sample)"
peakRss=$rssWarm peakFd=$fdWarm
while kill -0 "$streamer" 2>/dev/null; do
    read -r rss fd <<<"$(sample)"
    [ "$rss" -gt "$peakRss" ] && peakRss=$rss
    [ "$fd" -gt "$peakFd" ] && peakFd=$fd
    sleep 2
done
read -r rssEnd fdEnd <<<"$(sample)"
echo "steady: $(cat "$work/steady.stats")"
echo "steady: RSS after warm-up ${rssWarm} KiB, peak ${peakRss} KiB, at the end ${rssEnd} KiB; descriptors ${fdWarm} → peak ${peakFd} → ${fdEnd}"
awk -v w="$rssWarm" -v p="$peakRss" -v fw="$fdWarm" -v fp="$peakFd" 'BEGIN {
    printf "ratio steady RSS: %.3f (warm / peak)\nratio steady descriptors: %.3f (warm / peak)\n", w / p, fw / fp }'
stop_receiver
fi

# ---- pictures on the screen, against mpv --------------------------------------
# The same clip (a frame counter drawn into its top left corner, see
# screen_counter) shown by the receiver, to which the sender sends the clip's
# coded pictures as they are (--coded-file, paced by the clip's times, with a
# cursor position per picture as a sender moves its cursor), and by mpv
# playing the very file, on the same Xvfb with the same renderer and the
# same rasterizer threads: pictures that reached the screen per second, CPU
# time of the showing process per picture (decoding included on both sides;
# the receiver's network and decryption too), and drawings without a new
# picture (the screen's changes less the pictures). The player and the X
# server share the player cores, the sender reads the file on cores of its
# own (it stands for another computer), the counter reads the screen on one
# more. Then the software drawing and mpv --vo=x11 once more on two cores,
# the X server on the same two.
#
# Cases (BENCH_SCREEN_CASES picks some, BENCH_CODECS keeps those of its
# codecs): 1080p60 H.264 and HEVC, 2160p60 HEVC and 2160p30 H.264 shown on
# the 1920x1080 screen, 720p60 H.264 shown scaled up. Each clip is coded as
# a sender codes a screen: no B-frames, a keyframe a second (closed GOPs),
# at a fixed bit rate.
playerCores=${BENCH_PLAYER_CORES:-8-11} senderCores=${BENCH_SENDER_CORES:-4-7} meterCores=${BENCH_METER_CORES:-14}
measureSeconds=8 clipSeconds=10
if ! command -v mpv >/dev/null; then
    apt-get install -y --no-install-recommends mpv >/dev/null 2>&1 || echo "mpv could not be installed" >&2
fi
counter=$build/bench/app/screen_counter
# clip NAME CODEC WIDTH HEIGHT FPS MBITS: the clip at $work/clip-NAME.mp4, its
# counter strip sized to be 640x40 on the screen
clip() {
    local w=$3 h=$4 fps=$5 bit="floor(X*16/W)" n="mod(N\,4096)" encoder
    local strip=$((640 * $3 / 1920 / 2 * 2))x$((40 * $4 / 1080 / 2 * 2))
    if [ "$2" = hevc ]; then
        encoder="libx265 -x265-params log-level=error:open-gop=0:bframes=0"
    else
        encoder="libx264 -bf 0"
    fi
    taskset -c "$senderCores,$playerCores" ffmpeg -v error -y -f lavfi -i "testsrc2=size=${w}x${h}:rate=$fps" \
        -f lavfi -i "color=black:size=$strip:rate=$fps,format=gray,geq=lum='if(lt($bit\,12)\,255*mod(floor($n/pow(2\,$bit))\,2)\,255*mod(floor(mod($n\,13)/pow(2\,$bit-12))\,2))'" \
        -filter_complex "[0][1]overlay=0:0:shortest=1,format=yuv420p" -t "$clipSeconds" -c:v $encoder \
        -preset ultrafast -g "$fps" -b:v "$6M" "$work/clip-$1.mp4"
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# onscreen PID: "PER_SECOND MS_PER_PICTURE EXTRA_PER_SECOND" of what reached
# the screen while PID ran (the pictures, CPU per picture, drawings without
# a new picture), into $work/onscreen
onscreen() {
    local t0 t1 out drawn
    local profiler=
    if [ -n "${BENCH_PERF_DIR:-}" ]; then
        # Where the time goes, for each player and case: perf report -i on
        # the file (--sort dso shows the decoder's share).
        mkdir -p "$BENCH_PERF_DIR"
        taskset -c "$meterCores" perf record -q -F 499 -p "$1" -o "$BENCH_PERF_DIR/$perfName.data" \
            -- sleep "$measureSeconds" >/dev/null 2>&1 &
        profiler=$!
    fi
    t0=$(ticks "$1")
    out=$(taskset -c "$meterCores" "$counter" "$measureSeconds" "$work/seen.txt")
    t1=$(ticks "$1")
    if [ -n "$profiler" ]; then wait "$profiler" || true; fi
    drawn=$(field "$out" drawn)
    awk -v d="$drawn" -v u="$(field "$out" updates)" -v s="$measureSeconds" -v t="$((t1 - t0))" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN {
        printf "%.2f %.2f %.2f\n", d / s, (d > 0 ? t * 1000 / hz / d : 0), (u - d) / s }' >"$work/onscreen"
}
# glass_to_screen: "SCREEN_MEDIAN_MS DECODED_MEDIAN_MS" into $work/glass: each
# number the counter saw against the capture time of the latest frame sent
# with it before (the sent log names each frame's number in the clip),
# beside the sender's own figure, which ends at the acknowledgement of the
# decoded frame
glass_to_screen() {
    python3 - "$work/sent.txt" "$work/seen.txt" "$(field "$(grep '^Statistik:' "$work/sender.out")" median_ms)" \
        >"$work/glass" <<'PY'
import bisect, statistics, sys
sent, seen, decoded = sys.argv[1], sys.argv[2], sys.argv[3] or "0"
captured = {}
for line in open(sent):
    at, number = line.split()
    captured.setdefault(int(number), []).append(float(at))
latencies = []
for line in open(seen):
    number, at = line.split()
    times = captured.get(int(number), [])
    i = bisect.bisect_right(times, float(at)) - 1
    if i >= 0:
        latencies.append((float(at) - times[i]) * 1000)
print("%.2f %s" % (statistics.median(latencies) if latencies else 0, decoded))
PY
}
# receiver_onscreen CLIP DRAWING CORES: figures into $work/onscreen and
# $work/glass, what was decoded per second into $work/decoded, the keyframe
# requests into $work/requests
receiver_onscreen() {
    drawing=$2 start_receiver "$3"
    taskset -c "$senderCores" "$sender" --host 127.0.0.1 --port "$port" --known --trust-dir "$tx/trust" --stream \
        --coded-file "$work/clip-$1.mp4" --cursor --seconds $((measureSeconds + 5)) \
        --stats --sent-log "$work/sent.txt" >"$work/sender.out" 2>&1 &
    local streamer=$!
    sleep 3
    perfName="$1-${receiverBinary:+base-}receiver-${2:-software}-$3" onscreen "$rxpid"
    wait "$streamer" || true
    glass_to_screen
    # What was decoded (the receiver's own statistics), to tell a slow
    # screen from a slow sender.
    local stats
    stats=$(grep '^Statistik:' "$work/sender.out" || echo "Statistik: fps=0 keyframe_requests=-1")
    field "$stats" fps >"$work/decoded"
    # The requests with the receiver's reason for each (its log names the
    # bound or the failure that asked), and when the decoder changed threads.
    echo "$(field "$stats" keyframe_requests) ($(grep -o 'Keyframe angefordert ([^)]*)' "$rxlog" |
        sed 's/.*(\(.*\))/\1/' | sort | uniq -c | awk '{ n = $1; $1 = ""; printf "%s%s %d", sep, substr($0, 2), n; sep = ", " }'))" \
        >"$work/requests"
    grep -o 'Empfänger: Decoder [^,]*, Software, [0-9]* Frame-Threads ([^)]*)\|Decoder kommt [^:]*' "$rxlog" |
        sed 's/^/    receiver: /' >&2 || true
    if [ -n "${BENCH_PERF_DIR:-}" ]; then cp "$rxlog" "$BENCH_PERF_DIR/$1-${receiverBinary:+base-}receiver-${2:-software}-$3.log"; fi
    grep -q "Bild: " "$rxlog" &&
        grep -o "Bild: [A-Za-z]*" "$rxlog" | head -n 1 >&2
    stop_receiver
}
# mpv_onscreen CLIP VO CORES
mpv_onscreen() {
    XDG_RUNTIME_DIR=$rx/run LP_NUM_THREADS=2 taskset -c "$3" mpv --no-config --vo="$2" --gpu-sw=yes \
        --fs --no-audio --no-osc --hwdec=no --loop-file=inf --really-quiet "$work/clip-$1.mp4" >"$work/mpv.out" 2>&1 &
    local player=$!
    pids+=("$player")
    sleep 2
    perfName="$1-mpv-$2-$3" onscreen "$player"
    kill "$player" 2>/dev/null || true
    wait "$player" 2>/dev/null || true
}
if want screen; then
echo "== pictures on the screen (${measureSeconds} s each; player and X server on cores $playerCores, sender on $senderCores; load before: $(cut -d' ' -f1-3 /proc/loadavg))"
xserver=${pids[0]}
twoCores="${playerCores%%-*},$((${playerCores%%-*} + 1))"
taskset -acp "$playerCores" "$xserver" >/dev/null
# name codec width height fps Mbit/s
cases="1080p60-h264 h264 1920 1080 60 26
1080p60-hevc hevc 1920 1080 60 26
2160p60-hevc hevc 3840 2160 60 60
2160p30-h264 h264 3840 2160 30 50
720p60-h264 h264 1280 720 60 12"
while read -r name codec width height fps mbits; do
    if [ -n "${BENCH_SCREEN_CASES:-}" ] && [[ " $BENCH_SCREEN_CASES " != *" $name "* ]]; then continue; fi
    if [[ " ${BENCH_CODECS:-h264 hevc} " != *" $codec "* ]]; then continue; fi
    # The 1080p60 cases keep the names their lines have always had.
    label=$name
    [ "$width$fps" = 192060 ] && label=$codec
    clip "$name" "$codec" "$width" "$height" "$fps" "$mbits" </dev/null ||
        { echo "ffmpeg could not make the $name clip" >&2; continue; }
    glRate=0 glCpu=0 glExtra=0 glScreen=0 glDecoded=0 swRate=0 swCpu=0 swExtra=0 swScreen=0 swDecoded=0
    swReceived=0 gpuRate=0 gpuCpu=0 gpuExtra=0 x11Rate=0 x11Cpu=0 x11Extra=0 twoRate=0 twoCpu=0 twoExtra=0
    twoScreen=0 twoDecoded=0 twoReceived=0 twoRequests=- x11TwoRate=0 x11TwoCpu=0 x11TwoExtra=0
    if run opengl; then
        receiver_onscreen "$name" opengl "$playerCores" </dev/null
        read -r glRate glCpu glExtra <"$work/onscreen"
        read -r glScreen glDecoded <"$work/glass"
    fi
    if run software; then
        receiver_onscreen "$name" "" "$playerCores" </dev/null
        read -r swRate swCpu swExtra <"$work/onscreen"
        read -r swScreen swDecoded <"$work/glass"
        read -r swReceived <"$work/decoded"
        echo "$label software keyframe requests $(cat "$work/requests")"
    fi
    if run gpu; then
        mpv_onscreen "$name" gpu "$playerCores" </dev/null
        read -r gpuRate gpuCpu gpuExtra <"$work/onscreen"
    fi
    if run x11; then
        mpv_onscreen "$name" x11 "$playerCores" </dev/null
        read -r x11Rate x11Cpu x11Extra <"$work/onscreen"
    fi
    # Two cores for the player and the X server alike.
    taskset -acp "$twoCores" "$xserver" >/dev/null
    if run two; then
        receiver_onscreen "$name" "" "$twoCores" </dev/null
        read -r twoRate twoCpu twoExtra <"$work/onscreen"
        read -r twoScreen twoDecoded <"$work/glass"
        read -r twoReceived <"$work/decoded"
        twoRequests=$(cat "$work/requests")
    fi
    if run x11two; then
        mpv_onscreen "$name" x11 "$twoCores" </dev/null
        read -r x11TwoRate x11TwoCpu x11TwoExtra <"$work/onscreen"
    fi
    if [ -n "${BENCH_BASE_RECEIVER:-}" ]; then
        if run basetwo; then
            receiverBinary=$BENCH_BASE_RECEIVER receiver_onscreen "$name" "" "$twoCores" </dev/null
            read -r baseTwoRate baseTwoCpu _ <"$work/onscreen"
            read -r baseTwoScreen _ <"$work/glass"
            echo "$label base receiver on two cores: $baseTwoRate/s ${baseTwoCpu} ms, glass to the screen median $baseTwoScreen ms, keyframe requests $(cat "$work/requests")"
            awk -v c="$label" -v tc="$twoCpu" -v bc="$baseTwoCpu" -v yc="$x11TwoCpu" 'BEGIN {
                printf "ratio %s base software on two cores CPU per picture: %.3f (base receiver / mpv --vo=x11 on the same two cores; this build %.3f)\n", c, (yc > 0 ? bc / yc : 0), (yc > 0 ? tc / yc : 0) }'
        fi
        taskset -acp "$playerCores" "$xserver" >/dev/null
        if run base; then
            receiverBinary=$BENCH_BASE_RECEIVER receiver_onscreen "$name" "" "$playerCores" </dev/null
            read -r baseRate baseCpu _ <"$work/onscreen"
            echo "$label base receiver software: $baseRate/s ${baseCpu} ms"
            awk -v c="$label" -v sc="$swCpu" -v bc="$baseCpu" -v xc="$x11Cpu" 'BEGIN {
                printf "ratio %s base software CPU per picture: %.3f (base receiver / mpv --vo=x11; this build %.3f)\n", c, (xc > 0 ? bc / xc : 0), (xc > 0 ? sc / xc : 0) }'
        fi
    fi
    taskset -acp "$playerCores" "$xserver" >/dev/null
    echo "$label on the screen: receiver OpenGL $glRate/s ${glCpu} ms, software $swRate/s ${swCpu} ms (decoded ${swReceived}/s), software on two cores $twoRate/s (decoded ${twoReceived}/s); mpv --vo=gpu $gpuRate/s ${gpuCpu} ms, --vo=x11 $x11Rate/s ${x11Cpu} ms"
    echo "$label drawings without a new picture: receiver OpenGL $glExtra/s, software $swExtra/s, software on two cores $twoExtra/s; mpv --vo=gpu $gpuExtra/s, --vo=x11 $x11Extra/s, --vo=x11 on two cores $x11TwoExtra/s"
    echo "$label on two cores $twoCores with the X server: receiver software $twoRate/s ${twoCpu} ms, glass to the screen median $twoScreen ms (to the decoded picture $twoDecoded ms), keyframe requests $twoRequests; mpv --vo=x11 $x11TwoRate/s ${x11TwoCpu} ms"
    awk -v c="$label" -v fps="$fps" -v gr="$glRate" -v gc="$glCpu" -v sr="$swRate" -v sc="$swCpu" -v tr="$twoRate" \
        -v tc="$twoCpu" -v mr="$gpuRate" -v mc="$gpuCpu" -v xr="$x11Rate" -v xc="$x11Cpu" -v yr="$x11TwoRate" \
        -v yc="$x11TwoCpu" 'BEGIN {
        printf "ratio %s OpenGL pictures: %.3f (receiver / mpv --vo=gpu, goal >= 1.0)\n", c, (mr > 0 ? gr / mr : 0)
        printf "ratio %s OpenGL CPU per picture: %.3f (receiver / mpv --vo=gpu, goal <= 1.0)\n", c, (mc > 0 ? gc / mc : 0)
        printf "ratio %s software pictures: %.3f (receiver / mpv --vo=x11, goal >= 0.95)\n", c, (xr > 0 ? sr / xr : 0)
        printf "ratio %s software CPU per picture: %.3f (receiver / mpv --vo=x11, goal <= 1.2)\n", c, (xc > 0 ? sc / xc : 0)
        printf "ratio %s software on two cores: %.3f (pictures / %d, goal >= 0.95)\n", c, tr / fps, fps
        printf "ratio %s software on two cores against mpv: %.3f (receiver / mpv --vo=x11 on the same two cores, goal >= 0.95)\n", c, (yr > 0 ? tr / yr : 0)
        printf "ratio %s software on two cores CPU per picture: %.3f (receiver / mpv --vo=x11 on the same two cores)\n", c, (yc > 0 ? tc / yc : 0) }'
    echo "$label glass to the screen (median): OpenGL $glScreen ms (to the decoded picture $glDecoded ms), software $swScreen ms (to the decoded picture $swDecoded ms)"
    awk -v c="$label" -v gs="$glScreen" -v gd="$glDecoded" -v ss="$swScreen" -v sd="$swDecoded" 'BEGIN {
        printf "ratio %s glass to the screen, OpenGL: %.3f (to the decoded picture / to the screen), %.2f ms more (goal under 16.7)\n", c, (gs > 0 ? gd / gs : 0), gs - gd
        printf "ratio %s glass to the screen, software: %.3f (to the decoded picture / to the screen), %.2f ms more (goal under 16.7)\n", c, (ss > 0 ? sd / ss : 0), ss - sd }'
done <<<"$cases"

# The statistics overlay's cost (case "overlay"): one session of 1080p60
# H.264 in each drawing, measured in turns of 5 s with the overlay hidden
# and shown (its text made anew once a second, drawn with every picture),
# in the order hidden, shown, shown, hidden, hidden, shown, so that a load
# that grows or shrinks meanwhile weighs on both alike: CPU per picture,
# shown against hidden.
if [ -z "${BENCH_SCREEN_CASES:-}" ] || [[ " $BENCH_SCREEN_CASES " == *" overlay "* ]]; then
    clipSeconds=40 clip overlay h264 1920 1080 60 26 </dev/null || echo "ffmpeg could not make the overlay clip" >&2
    for way in opengl software; do
        drawing=${way/software/} start_receiver "$playerCores"
        taskset -c "$senderCores" "$sender" --host 127.0.0.1 --port "$port" --known --trust-dir "$tx/trust" --stream \
            --coded-file "$work/clip-overlay.mp4" --cursor --seconds 40 --stats >"$work/sender.out" 2>&1 &
        streamer=$!
        sleep 3
        hidden="" shown="" state=hidden
        for turn in hidden shown shown hidden hidden shown; do
            if [ "$turn" != "$state" ]; then
                xdotool key ctrl+alt+super+s
                state=$turn
                # Its first figures are drawn before the turn is measured.
                sleep 1.5
            fi
            measureSeconds=5 onscreen "$rxpid"
            read -r rate cpu extra <"$work/onscreen"
            if [ "$turn" = shown ]; then shown="$shown $rate:$cpu"; else hidden="$hidden $rate:$cpu"; fi
        done
        lines=$(grep -c "Statistik bild=" "$rxlog" || true)
        # The sender ends by itself, as in the cases above.
        wait "$streamer" || true
        stop_receiver
        echo "statistics overlay, $way (pictures/s:ms a picture): hidden$hidden, shown$shown ($lines statistics lines logged)"
        awk -v w="$way" -v h="$hidden" -v s="$shown" 'function total(list, field,   n, parts, i, one, sum) {
            n = split(list, parts, " ")
            for (i = 1; i <= n; i++) { split(parts[i], one, ":"); sum += one[field] }
            return sum }
        BEGIN {
            printf "ratio statistics overlay %s CPU per picture: %.3f (shown / hidden, goal <= 1.05)\n", w, (total(h, 2) > 0 ? total(s, 2) / total(h, 2) : 0)
            printf "ratio statistics overlay %s pictures: %.3f (shown / hidden)\n", w, (total(h, 1) > 0 ? total(s, 1) / total(h, 1) : 0) }'
    done
fi
fi

# ---- memory between sessions --------------------------------------------------
if want memory; then
# memory_pass LABEL: the figures of the receiver that receiverBinary names
memory_pass() {
echo "== idle memory between sessions${1:+ ($1)} (1080p60 H.264, 35 sessions of 2 s)"
start_receiver
rss() { awk '/VmRSS/ { print $2 }' "/proc/$rxpid/status"; }
sleep 2
idleBefore=$(rss)
declare -A idleAfter
for i in $(seq 35); do
    stream h264 60 2 >/dev/null
    case $i in 1 | 10 | 35) sleep 3; idleAfter[$i]=$(rss) ;; esac
done
echo "idle RSS${1:+ ($1)}: before the first session ${idleBefore} KiB, after 1 session ${idleAfter[1]} KiB, after 10 ${idleAfter[10]} KiB, after 35 ${idleAfter[35]} KiB"
awk -v b="$idleBefore" -v a1="${idleAfter[1]}" -v a10="${idleAfter[10]}" -v a35="${idleAfter[35]}" -v l="${1:+$1 }" 'BEGIN {
    printf "ratio %sidle memory after 35 sessions: %.3f (after 35 / after 1, goal <= 1.5)\n", l, a35 / a1
    printf "ratio %sidle memory after 10 sessions: %.3f (after 10 / after 1)\n", l, a10 / a1
    printf "ratio %sidle memory after the first session: %.3f (after 1 / before)\n", l, a1 / b }'
stop_receiver
}
memory_pass ""
if [ -n "${BENCH_BASE_RECEIVER:-}" ]; then receiverBinary=$BENCH_BASE_RECEIVER memory_pass base; fi
fi
