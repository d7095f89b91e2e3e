#!/usr/bin/env python3
"""The coverage map as a person sees it: `dmcheck coverage --svg` on records written by hand,
rendered by headless Chromium to a PNG, whose pixels must show a known gap red, a known overlap
orange, covered stretches in the bar colour, a duplicate's bar, a gap of a single k and the
factors' marks where the map's layout puts those k; and the SVG must be well-formed XML with
the report's verdict as its title and the names and file names intact in its text.

usage: coverage_map_render_test.py DMCHECK

Skips (status 77), saying why, only when Chromium is not installed or cannot render a plain
SVG here."""

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zlib

SKIP = 77

# The layout, as src/modes/coverage_map.hpp fixes it: k_min at x = 90, k_max at x = 940; the
# strip from y = 190 below the band of the factors' k, or from y = 64 right below the heading
# when there are no factors, 40 high; the lanes of records 14 pixels below it, one every 22
# pixels, each bar 18 high (looked at 3 pixels below its top, above the label's letters), at
# most 20 of them and a grey row for the records beyond.
PLOT_LEFT, PLOT_RIGHT = 90.0, 940.0
STRIP_MIDDLE = 190 + 40 // 2
LANE_TOP = [244 + 22 * lane + 3 for lane in range(4)]
BARE_STRIP_TOP = 64
BARE_STRIP_MIDDLE = BARE_STRIP_TOP + 40 // 2
BARE_LANE_TOP = [BARE_STRIP_TOP + 40 + 14 + 22 * lane + 3 for lane in range(21)]
MAX_LANES = 20

COVERED = (0x48, 0x78, 0xB8)
GAP = (0xD6, 0x27, 0x28)
GAP_TINT = (0xFB, 0xDA, 0xDA)
OVERLAP = (0xFF, 0x8C, 0x00)
DUPLICATE = (0x7B, 0x4F, 0xA0)
HIDDEN = (0xA6, 0xA6, 0xA6)
WHITE = (0xFF, 0xFF, 0xFF)


def skip(why):
    print(f"coverage_map_render: {why}; skipping")
    sys.exit(SKIP)


def fail(why):
    print(f"coverage_map_render: FAILED: {why}", file=sys.stderr)
    sys.exit(1)


def read_png(path):
    """The pixels of an 8-bit RGB or RGBA PNG as rows of (r, g, b)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path} is not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        fail(f"{path}: PNG of depth {depth}, colour type {colour}, interlace {interlace}")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return rows


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def render(browser, svg, png, width, height, scratch):
    """Renders svg at one pixel a unit into png; returns Chromium's complaint, or None."""
    command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
               "--force-device-scale-factor=1", "--no-first-run",
               f"--user-data-dir={os.path.join(scratch, 'profile')}", f"--screenshot={png}",
               f"--window-size={width},{height}", "file://" + os.path.abspath(svg)]
    environment = dict(os.environ, HOME=scratch)
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=180,
                              env=environment)
    except subprocess.TimeoutExpired:
        return "did not finish within 180 s"
    if done.returncode != 0 or not os.path.exists(png):
        return f"exit status {done.returncode}: {done.stderr.strip()[-2000:]}"
    return None


def same_colour(pixel, colour, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def probe(browser, scratch):
    """A 60x40 SVG, red over [0, 30) x [0, 20): rendered at one pixel a unit from the corner?"""
    svg, png = os.path.join(scratch, "probe.svg"), os.path.join(scratch, "probe.png")
    with open(svg, "w") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="60" height="40">'
                '<rect width="60" height="40" fill="#fff"/>'
                '<rect width="30" height="20" fill="#f00"/></svg>\n')
    complaint = render(browser, svg, png, 60, 40, scratch)
    if complaint:
        skip(f"chromium cannot render here ({complaint})")
    rows = read_png(png)
    if not (same_colour(rows[19][29], (255, 0, 0)) and same_colour(rows[20][30], WHITE)
            and same_colour(rows[0][0], (255, 0, 0))):
        skip("chromium does not render an SVG at one pixel a unit from the corner here")


def record(k_min, k_max, candidates, factors=(), user=None, computer=None, seconds=1.5):
    """A record as a search writes it, without witnesses (earlier versions' records)."""
    text = ('{"exponent":12,"k_min":"%d","k_max":"%d","sieve_limit":65536,"candidates":%d,'
            '"factors":[%s],"program":"dmcheck 0.1.0","engine":"scalar","threads":2,'
            '"seconds":%.3f,"finished":"2026-12-19T10:00:00Z"'
            % (k_min, k_max, candidates, ",".join(f'"{k}"' for k in factors), seconds))
    for field, name in (("user", user), ("computer", computer)):
        if name is not None:
            escaped = name.replace("\\", "\\\\").replace('"', '\\"')
            text += f',"{field}":"{escaped}"'
    return text + "}\n"


def linear_x(k, k_min, k_max):
    return PLOT_LEFT + (PLOT_RIGHT - PLOT_LEFT) * (k - k_min) / (k_max - k_min)


def log_x(k, k_min, k_max):
    share = (math.log10(k + 1) - math.log10(k_min + 1)) / (
        math.log10(k_max + 1) - math.log10(k_min + 1))
    return PLOT_LEFT + (PLOT_RIGHT - PLOT_LEFT) * share


class picture:
    """dmcheck coverage --svg on the records, parsed and rendered."""

    def __init__(self, dmcheck, scratch, browser, name, k_min, k_max, files, options=()):
        self.dir = os.path.join(scratch, name)
        os.mkdir(self.dir)
        for file, text in files.items():
            with open(os.path.join(self.dir, file), "w") as f:
                f.write(text)
        run = subprocess.run([dmcheck, "coverage", "12", str(k_min), str(k_max), *files,
                              "--svg", "map.svg", *options], cwd=self.dir, capture_output=True,
                             text=True)
        if run.stderr or run.returncode not in (0, 1):
            fail(f"{name}: dmcheck coverage: status {run.returncode}: {run.stderr}")
        self.report = run.stdout
        self.svg_path = os.path.join(self.dir, "map.svg")
        try:
            self.tree = ElementTree.parse(self.svg_path)
        except ElementTree.ParseError as error:
            fail(f"{name}: map.svg is not well-formed XML: {error}")
        root = self.tree.getroot()
        width, height = int(root.get("width")), int(root.get("height"))
        png = os.path.join(self.dir, "map.png")
        complaint = render(browser, self.svg_path, png, width, height, self.dir)
        if complaint:
            fail(f"{name}: chromium rendered the probe but not map.svg: {complaint}")
        self.rows = read_png(png)
        self.name = name
        self.height = height

    def texts(self):
        """Every text node of the document, titles too."""
        return ["".join(element.itertext()) for element in self.tree.iter()
                if element.tag.endswith("}text") or element.tag.endswith("}title")]

    def expect(self, what, x, y, colour, half=2):
        """Every pixel of the (2 half + 1)-square around (x, y) is colour."""
        x, y = int(x), int(y)
        for dy in range(-half, half + 1):
            for dx in range(-half, half + 1):
                pixel = self.rows[y + dy][x + dx]
                if not same_colour(pixel, colour):
                    fail(f"{self.name}: {what}: pixel ({x + dx}, {y + dy}) is {pixel}, "
                         f"not {colour}")

    def expect_mark(self, what, x, y):
        """A dark pixel within a pixel of x: a factor's line."""
        darkest = min(sum(self.rows[int(y)][int(x) + dx]) for dx in (-1, 0, 1))
        if darkest > 150:
            fail(f"{self.name}: {what}: no dark line near x = {x:.1f} at y = {y}")

    def expect_verdict_and_text(self, words):
        verdict = self.report.splitlines()[-1]
        title = self.tree.getroot().find("{http://www.w3.org/2000/svg}title")
        if title is None or title.text != verdict:
            fail(f"{self.name}: title {title.text if title is not None else None!r}, "
                 f"verdict {verdict!r}")
        texts = self.texts()
        for word in words:
            if not any(word in text for text in texts):
                fail(f"{self.name}: no text holds {word!r}")


def linear_picture(dmcheck, scratch, browser):
    """[1000, 30000), less than the three decades of a log scale; the first record reaches
    below it, with a factor there that the map leaves out."""
    k_min, k_max = 1000, 30000
    records = "r&<1>.jsonl"
    files = {records: record(0, 9000, 400, (1, 1796, 4941), user="alice", computer="h1")
             + record(9000, 15000, 30, (9852,), user='<b>&"bob"</b>')
             + record(14000, 18000, 20)
             + record(21000, 30000, 90, (22269,), seconds=2.5)
             + record(21000, 30000, 90, (22269,), seconds=7.5)}
    p = picture(dmcheck, scratch, browser, "linear", k_min, k_max, files)
    if not p.report.endswith("NOT covered: 1 gap, 1 overlap\n"):
        fail(f"linear: the report: {p.report}")
    x = lambda k: linear_x(k, k_min, k_max)
    p.expect("the gap [18000, 21000)", x(19500), STRIP_MIDDLE, GAP)
    p.expect("the gap's tint over the lanes", x(19500), LANE_TOP[0], GAP_TINT, half=1)
    p.expect("the overlap [14000, 15000)", x(14500), STRIP_MIDDLE, OVERLAP)
    p.expect("covered k = 3300", x(3300), STRIP_MIDDLE, COVERED)
    p.expect("the record reaching below the range", x(1100), LANE_TOP[0], COVERED, half=1)
    p.expect("covered k = 26000", x(26000), STRIP_MIDDLE, COVERED)
    p.expect("the record [14000, 18000) in the second lane", x(16500), LANE_TOP[1], COVERED, half=1)
    p.expect("the duplicate record [21000, 30000)", x(29000), LANE_TOP[0], DUPLICATE, half=1)
    p.expect("no record in the second lane there", x(29000), LANE_TOP[1], WHITE, half=1)
    p.expect("left of the range", PLOT_LEFT - 20, STRIP_MIDDLE, WHITE)
    for k in (1796, 4941, 9852, 22269):
        p.expect_mark(f"factor {k}", x(k + 0.5), STRIP_MIDDLE)
    if any(text == "1" for text in p.texts()):
        fail("linear: the factor k = 1, below the range, is drawn")
    p.expect_verdict_and_text(["1796", "4941", "9852", "22269", "(linear scale)",
                               'user "<b>&\\"bob\\"</b>"', "r&<1>.jsonl:1",
                               'user "alice", computer "h1"', "recorded 2 times"])


def log_picture(dmcheck, scratch, browser):
    """[1, 10^7): seven decades, a log scale, with a gap of one k far up the range."""
    k_min, k_max = 1, 10000000
    files = {"a.jsonl": record(1, 1000, 50) + record(1000, 50000, 900, (1796, 4941, 9852, 22269))
             + record(40000, 2000000, 9000),
             "b.jsonl": record(3000000, 5000000, 8000) + record(5000001, 10000000, 20000)}
    p = picture(dmcheck, scratch, browser, "log", k_min, k_max, files, ("--scale", "log"))
    if not p.report.endswith("NOT covered: 2 gaps, 1 overlap\n"):
        fail(f"log: the report: {p.report}")
    x = lambda k: log_x(k, k_min, k_max)
    p.expect("the gap [2000000, 3000000)", x(math.sqrt(2e6 * 3e6)), STRIP_MIDDLE, GAP)
    # One k, a fraction of a pixel wide here, drawn 3 pixels wide about its place.
    middle = x(5000000.5)
    for column in (math.floor(middle - 0.5), math.floor(middle + 0.5)):
        p.expect("the gap of k = 5000000 alone", column, STRIP_MIDDLE, GAP, half=0)
    p.expect("the overlap [40000, 50000)", x(math.sqrt(4e4 * 5e4)), STRIP_MIDDLE, OVERLAP, half=1)
    p.expect("covered k = 300", x(300), STRIP_MIDDLE, COVERED)
    p.expect("covered k = 7e6", x(7e6), STRIP_MIDDLE, COVERED)
    p.expect("the record [40000, 2000000) in the second lane", x(3e5), LANE_TOP[1], COVERED, half=1)
    for k in (1796, 4941, 9852, 22269):
        p.expect_mark(f"factor {k}", x(k + 0.5), STRIP_MIDDLE)
    p.expect_verdict_and_text(["22269", "(log scale", "1e6"])


def bare_picture(dmcheck, scratch, browser):
    """[0, 10^6), six decades and no factors, drawn linearly as by default: no band above the
    strip, a gap of the top quarter a quarter of the width, a gap of one k numbered and listed,
    and 25 records over one stretch in 20 lanes and a grey row for the other 5."""
    k_min, k_max = 0, 1000000
    files = {"deep.jsonl": "".join(record(0, 400000, c) for c in range(1, 26))
             + record(400000, 700000, 30) + record(700001, 750000, 31)}
    p = picture(dmcheck, scratch, browser, "bare", k_min, k_max, files)
    if not p.report.endswith("NOT covered: 2 gaps, 1 overlap\n"):
        fail(f"bare: the report: {p.report}")
    x = lambda k: linear_x(k, k_min, k_max)
    for k in (752000, 800000, 875000, 950000, 998000):
        p.expect(f"the gap [750000, 1000000) at k = {k}", x(k), BARE_STRIP_MIDDLE, GAP, half=1)
    p.expect("covered k = 740000", x(740000), BARE_STRIP_MIDDLE, COVERED, half=1)
    p.expect("the overlap [0, 400000)", x(200000), BARE_STRIP_MIDDLE, OVERLAP)
    p.expect("covered k = 550000", x(550000), BARE_STRIP_MIDDLE, COVERED)
    middle = x(700000.5)
    for column in (math.floor(middle - 0.5), math.floor(middle + 0.5)):
        p.expect("the gap of k = 700000 alone", column, BARE_STRIP_MIDDLE, GAP, half=0)
    for column in range(int(PLOT_LEFT), int(PLOT_RIGHT), 10):
        p.expect("nothing between the heading and the strip", column, BARE_STRIP_TOP - 5, WHITE,
                 half=1)
    for lane in range(MAX_LANES):
        p.expect(f"a record in lane {lane}", x(300000), BARE_LANE_TOP[lane], COVERED, half=1)
    p.expect("the records not drawn, in grey", x(300000), BARE_LANE_TOP[MAX_LANES], HIDDEN, half=1)
    p.expect("none not drawn there", x(600000), BARE_LANE_TOP[MAX_LANES], WHITE, half=1)
    if p.height > BARE_LANE_TOP[MAX_LANES] + 200:
        fail(f"bare: the picture is {p.height} pixels tall")
    p.expect_verdict_and_text(["+5 more records", "(linear scale)",
                               "1. gap: k in [700000, 700001), 1 k"])
    if "1" not in p.texts():
        fail("bare: the narrow gap has no number under the strip")


def main():
    if len(sys.argv) != 2:
        fail("usage: coverage_map_render_test.py DMCHECK")
    dmcheck = os.path.abspath(sys.argv[1])
    browser = chromium()
    if browser is None:
        skip("chromium is not installed (Debian's chromium package; scripts/test installs it)")
    scratch = tempfile.mkdtemp(prefix="dmcheck-map-")
    try:
        probe(browser, scratch)
        linear_picture(dmcheck, scratch, browser)
        log_picture(dmcheck, scratch, browser)
        bare_picture(dmcheck, scratch, browser)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("coverage_map_render: gaps red, overlaps orange, records, duplicates and factors "
          "where the layout puts them, in a well-formed SVG")


if __name__ == "__main__":
    main()
