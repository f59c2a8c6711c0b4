#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from the build tree,
# unpacked into a scratch root, its files checked, its desktop entry and
# metainfo validated, and the unpacked program started under a private X
# server far enough to show its status window, translated from the unpacked
# resources alone.
#
#   package-test.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: package-test.sh BUILD_DIR}" && pwd)
work=$(mktemp -d /tmp/quorvel-package-XXXXXX)
pids=()
session=
cleanup() {
    # The program's whole session: dbus-run-session does not end the bus it
    # started when it is itself ended.
    [ -n "$session" ] && kill -- "-$session" 2>/dev/null || true
    for pid in "${pids[@]:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package-test: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/quorvel-empfaenger_*_*.deb)
dpkg-deb -x "$deb" "$work/root"

id=app.quorvel.Empfaenger
for f in usr/bin/quorvel-empfaenger usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/$id.svg usr/share/icons/hicolor/48x48/apps/$id.png \
         usr/share/quorvel/Localization/en.json usr/share/quorvel/Localization/ja.json; do
    [ -s "$work/root/$f" ] || fail "missing from the package: $f"
done
if dpkg-deb -c "$deb" | grep -E 'sender|_test|bench|fuzz|\.a$|include/'; then
    fail "the package holds what belongs to development"
fi
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "no dependencies from the linked libraries"

desktop-file-validate "$work/root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/$id.metainfo.xml" >"$work/as.log" 2>&1 \
    || { cat "$work/as.log" >&2; fail "metainfo does not validate"; }
# The metainfo names the upstream version, without the Debian revision.
upstream=$(dpkg-deb -f "$deb" Version | sed 's/-[^-]*$//')
grep -q "<release version=\"$upstream\"" "$work/root/usr/share/metainfo/$id.metainfo.xml" \
    || fail "the metainfo's release is not the upstream version $upstream"
[ -s "$work/root/usr/share/man/man1/quorvel-empfaenger.1.gz" ] || fail "no manual page"
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -q qt6-wayland <<<"$recommends" || fail "qt6-wayland is not recommended: $recommends"
if ! grep -q 'QUORVEL_UPDATE_FEED:STRING=.' "$build/CMakeCache.txt"; then
    ! grep -q packagekit <<<"$recommends" || fail "a build without an update feed recommends PackageKit"
fi
# Debian's own checks of a package: no error and no warning.
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log" >&2; fail "lintian finds errors or warnings"; }

# A private X server; the program must find everything inside the scratch root.
exec 5<> <(:)
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 20 display <&5 || fail "Xvfb did not start"
mkdir -m 700 "$work/home" "$work/run"
# In a process group of its own (setsid does not fork here: a background
# job of a script leads no group), so that one signal ends all of it.
setsid env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" DISPLAY=":$display" \
    LANGUAGE=en QT_QPA_PLATFORM=xcb \
    dbus-run-session -- "$work/root/usr/bin/quorvel-empfaenger" >"$work/app.log" 2>&1 &
session=$!
# The status window: the top-level window with that English title and the
# desktop entry's window class.
window=
for _ in $(seq 100); do
    for w in $(DISPLAY=":$display" xdotool search --name '^Quorvel Receiver$' 2>/dev/null || true); do
        if DISPLAY=":$display" xprop -id "$w" WM_CLASS | grep -q '"quorvel-empfaenger"'; then window=$w; fi
    done
    [ -n "$window" ] && break
    sleep 0.2
done
[ -n "$window" ] || { cat "$work/app.log" >&2; fail "no status window titled in English with the entry's window class"; }
class=$(DISPLAY=":$display" xprop -id "$window" WM_CLASS)
echo "package-test: $(basename "$deb") installs and starts (window $window, $class)"
