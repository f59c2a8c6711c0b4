#!/usr/bin/python3
"""Where an icon appeared on the screen between two screenshots:

  new-icon.py BEFORE NOW WxH+X+Y    prints "X Y", the centre on the screen of
                                    the leftmost icon-sized thing that changed
                                    in that part of the screen

A panel that gains an icon moves the ones beside it (a tray grows to the
left, GNOME's top bar puts its sharing indicator to the right of the tray's
icons): each of those changes too, but the new one is the leftmost.
"""
import re
import subprocess
import sys


def leftmost_new(before, now, crop):
    m = re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", crop)
    left, top = int(m.group(3)), int(m.group(4))
    out = subprocess.run(
        ["convert", before, now, "-crop", crop, "+repage", "-compose", "difference", "-composite",
         "-threshold", "10%", "-define", "connected-components:verbose=true",
         "-connected-components", "8", "null:"],
        capture_output=True, text=True).stdout
    blobs = []
    for line in out.splitlines():
        b = re.match(r"\s*\d+: (\d+)x(\d+)\+(\d+)\+(\d+) \S+ \d+ (\S+)", line)
        if b and b.group(5) not in ("gray(0)", "srgb(0,0,0)"):
            w, h, x, y = map(int, b.groups()[:4])
            if 6 <= w <= 40 and 6 <= h <= 40:
                blobs.append((x, y, w, h))
    if not blobs:
        return None
    x, y, w, h = min(blobs)
    return left + x + w // 2, top + y + h // 2


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    at = leftmost_new(*sys.argv[1:])
    if not at:
        sys.exit("no new icon")
    print(*at)


if __name__ == "__main__":
    main()
