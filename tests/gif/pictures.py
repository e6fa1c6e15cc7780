#!/usr/bin/env python3
"""gif_template checked with Pillow: every picture vestra writes is decoded
by Pillow and compared pixel by pixel (colours and transparency) with the
picture expected; the templates and fonts are made with Pillow too.

    pictures.py VESTRA
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from io import BytesIO

from PIL import Image

VESTRA = None

WHITE, RED, BLUE, GREEN, BLACK = (255, 255, 255), (255, 0, 0), (0, 0, 255), (0, 192, 0), (0, 0, 0)
FALLBACK = bytes.fromhex("4749463839610100010080ff00c0c0c000000021f904010000000"
                         "02c00000000010001000002024401003b")
PICTURE_HEADER = b"Content-type: image/gif\n\n"


def make_gif(rows, palette, transparency=None):
    """A palette GIF from rows of indices; the indices stay as given."""
    im = Image.new("P", (len(rows[0]), len(rows)))
    flat = [c for rgb in palette for c in rgb]
    im.putpalette(flat + [0] * (768 - len(flat)))
    im.putdata([i for row in rows for i in row])
    out = BytesIO()
    extra = {} if transparency is None else {"transparency": transparency}
    im.save(out, "GIF", optimize=False, **extra)
    data = out.getvalue()
    check = Image.open(BytesIO(data))
    assert list(check.getdata()) == [i for row in rows for i in row], "Pillow moved the indices"
    return data


def decode(data):
    """(width, height, rows of (r, g, b) or None for transparent pixels)."""
    im = Image.open(BytesIO(data))
    im.load()
    # Pillow reads a palette of greys as mode L, the index then the grey
    assert im.format == "GIF" and im.mode in ("P", "L"), (im.format, im.mode)
    palette = im.getpalette() if im.mode == "P" else [v for i in range(256) for v in (i, i, i)]
    transparent = im.info.get("transparency")
    w, h = im.size
    px = im.load()
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            i = px[x, y]
            row.append(None if i == transparent else tuple(palette[3 * i:3 * i + 3]))
        rows.append(row)
    return w, h, rows


def colours(rows, palette, transparency=None):
    return [[None if i == transparency else palette[i] for i in row] for row in rows]


def run(files, page, timeout=60):
    """Runs vestra on page.html in a fresh directory with the given files;
    returns (exit status, standard output, {name: bytes} of the directory)."""
    directory = tempfile.mkdtemp(prefix="vestra-gif-")
    try:
        for name, data in files.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode("latin-1"))
        with open(os.path.join(directory, "page.html"), "wb") as f:
            f.write(page.encode("latin-1"))
        env = {
            "PATH": "/usr/bin:/bin", "GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
            "REQUEST_URI": "/page.html", "SCRIPT_NAME": "/cgi-bin/vestra",
            "PATH_TRANSLATED": directory + "/page.html", "DOCUMENT_ROOT": directory,
            "SERVER_NAME": "test", "TZ": "UTC",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        proc = subprocess.run([VESTRA], cwd=directory, env=env, capture_output=True,
                              timeout=timeout)
        assert b"Sanitizer" not in proc.stderr, proc.stderr.decode("latin-1")[:4000]
        found = {}
        for name in os.listdir(directory):
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    found[name] = f.read()
        return proc.returncode, proc.stdout, found
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def picture_response(test, stdout):
    """The GIF of a response that must be the picture alone."""
    test.assertTrue(stdout.startswith(PICTURE_HEADER), stdout[:80])
    return stdout[len(PICTURE_HEADER):]


def art(rows):
    """Pixels as text, one character per colour, for readable failures."""
    names = {WHITE: "w", RED: "r", BLUE: "b", GREEN: "g", BLACK: "k", None: "_"}
    return "\n".join("".join(names.get(p, "?") for p in row) for row in rows)


# ---- the polygon scan ----------------------------------------------------------

def scan_rule(points, width, height):
    """The pixels of a width x height picture that the scan covers, worked
    out from the rule as written: every row from the smallest vertex y to the
    largest, nothing skipped; pixels outside the picture are dropped."""
    n = len(points)
    covered = set()
    if n == 0:
        return covered

    def cover(y, x0, x1):
        if 0 <= y < height:
            covered.update((x, y) for x in range(max(x0, 0), min(x1, width - 1) + 1))

    ys = [p[1] for p in points]
    for y in range(min(ys), max(ys) + 1):
        xs, first, last_x, last_dir = [], True, 0, 0
        for i in range(n + 1):
            a, b = (n - 1, 0) if i in (0, n) else (i - 1, i)
            (ax, ay), (bx, by) = points[a], points[b]
            if ay == by:
                cover(ay, ax, bx)
                continue
            (xl, yl), (xh, yh) = (points[a], points[b]) if ay < by else (points[b], points[a])
            direction = -1 if ay < by else 1
            if not yl <= y <= yh:
                continue
            num, den = (y - yl) * (xh - xl), yh - yl
            x = xl + (abs(num) // den) * (1 if num >= 0 else -1)  # truncated toward zero
            if not first and ay == points[0][1] and ax != points[0][0] and direction == last_dir:
                continue
            if not first and x == last_x and direction == last_dir:
                continue
            if i > 0:
                xs.append(x)
            first, last_x, last_dir = False, x, direction
        xs.sort()
        for k in range(0, len(xs) - 1, 2):
            cover(y, xs[k], xs[k + 1])
    return covered


def mask(text):
    """(x, y) of every '#' in a picture drawn as text."""
    return {(x, y) for y, line in enumerate(text.strip().split("\n"))
            for x, c in enumerate(line.strip()) if c == "#"}


# A red 12 x 9 template with a blue column at x = 5 and a white pixel (index
# 0) at (0, 0): only red pixels may turn green.
POLY_PALETTE = [WHITE, RED, BLUE]
POLY_ROWS = [[2 if x == 5 else 1 for x in range(12)] for _ in range(9)]
POLY_ROWS[0][0] = 0
POLY_TEMPLATE = make_gif(POLY_ROWS, POLY_PALETTE)


def recoloured(covered, from_index=1, to=GREEN):
    rows = colours(POLY_ROWS, POLY_PALETTE)
    for x, y in covered:
        if POLY_ROWS[y][x] == from_index:
            rows[y][x] = to
    return rows


def vertices(points):
    return ",".join("%d,%d" % p for p in points)


class Polygons(unittest.TestCase):
    def draw(self, commands):
        status, out, _ = run({"t.gif": POLY_TEMPLATE}, "^gif_template[t.gif;%s]" % commands)
        self.assertEqual(status, 0)
        return decode(picture_response(self, out))

    def check(self, commands, expected):
        w, h, rows = self.draw(commands)
        self.assertEqual((w, h), (12, 9))
        self.assertEqual(art(rows), art(expected))

    def test_shapes(self):
        # convex and concave, with horizontal edges in either direction and
        # without; the masks are the shapes as the scan covers them
        shapes = [
            ("rectangle", [(1, 1), (8, 1), (8, 6), (1, 6)], """
                ............
                .########...
                .########...
                .########...
                .########...
                .########...
                .########...
                ............
                ............"""),
            ("rectangle the other way round", [(8, 6), (1, 6), (1, 1), (8, 1)], """
                ............
                .########...
                .########...
                .########...
                .########...
                .########...
                .########...
                ............
                ............"""),
            ("diamond", [(5, 0), (10, 4), (5, 8), (0, 4)], """
                .....#......
                ....###.....
                ...#####....
                ..#######...
                ###########.
                .#########..
                ..#######...
                ...#####....
                .....#......"""),
            ("U with a flat notch", [(1, 1), (3, 1), (3, 5), (7, 5), (7, 1), (9, 1), (9, 7), (1, 7)], """
                ............
                .###...###..
                .###...###..
                .###...###..
                .###...###..
                .#########..
                .#########..
                .#########..
                ............"""),
            ("arrow head", [(0, 0), (10, 4), (0, 8), (4, 4)], """
                #...........
                .##.........
                ..####......
                ...#####....
                ....#######.
                ...######...
                ..####......
                .###........
                #..........."""),
            ("M", [(1, 7), (1, 1), (4, 4), (7, 1), (7, 7)], """
                ............
                .#.....#....
                .##...##....
                .###.###....
                .#######....
                .#######....
                .#######....
                .#######....
                ............"""),
            ("one point", [(3, 2)], """
                ............
                ............
                ...#........"""),
            ("two points: only the edge from left to right covers", [(2, 3), (9, 3)], """
                ............
                ............
                ............
                ..########.."""),
        ]
        for name, points, drawn in shapes:
            with self.subTest(name):
                self.assertEqual(scan_rule(points, 12, 9), mask(drawn), "the rule's own reading")
                self.check("replace_color\tff0000\t00c000\t" + vertices(points), recoloured(mask(drawn)))

    def test_vertex_lists(self):
        cases = [
            ("no vertices", "", set()),
            ("a lone last number is ignored", "3,2,7", mask("...\n...\n...#")),
            ("a trailing comma adds nothing", "1,1,3,1,3,3,", scan_rule([(1, 1), (3, 1), (3, 3)], 12, 9)),
        ]
        for name, text, covered in cases:
            with self.subTest(name):
                self.check("replace_color\tff0000\t00c000\t" + text, recoloured(covered))

    def test_random_polygons_match_the_rule(self):
        # many polygons in one request, each into a file of its own; vertices
        # reach outside the picture, where the scan skips rows and columns
        import random
        rnd = random.Random(7)
        polygons = []
        for _ in range(150):
            n = rnd.randint(2, 9)
            pts = [(rnd.randint(-10, 22), rnd.randint(-8, 17)) for _ in range(n)]
            if rnd.random() < 0.4:  # more horizontal edges
                i = rnd.randrange(n)
                pts[i] = (pts[i][0], pts[i - 1][1])
            polygons.append(pts)
        page = "".join("^gif_template[t.gif;replace_color\tff0000\t00c000\t%s;o%d.gif]" % (vertices(p), i)
                       for i, p in enumerate(polygons)) + "done"
        status, out, files = run({"t.gif": POLY_TEMPLATE}, page)
        self.assertEqual(status, 0, out)
        for i, pts in enumerate(polygons):
            with self.subTest(polygon=pts):
                _, _, rows = decode(files["o%d.gif" % i])
                self.assertEqual(art(rows), art(recoloured(scan_rule(pts, 12, 9))))

    def test_coordinates_near_the_int_range(self):
        big, small = 2147483647, -2147483648
        cases = [
            # everything from (2, 2) on
            ("rectangle", [(2, 2), (big, 2), (big, big), (2, big)],
             {(x, y) for x in range(2, 12) for y in range(2, 9)}),
            # the diagonal x = y computed without overflow
            ("lower triangle", [(0, 0), (big, big), (0, big)],
             {(x, y) for x in range(12) for y in range(9) if x <= y}),
            ("around the picture", [(small, small), (big, small), (big, big), (small, big)],
             {(x, y) for x in range(12) for y in range(9)}),
            ("far away", [(small, small), (small + 5, small), (small + 5, small + 5)], set()),
        ]
        for name, points, covered in cases:
            with self.subTest(name):
                start = time.monotonic()
                self.check("replace_color\tff0000\t00c000\t" + vertices(points), recoloured(covered))
                self.assertLess(time.monotonic() - start, 10)

    def test_colours(self):
        rect = "\t1,1,3,1,3,3,1,3"
        square = {(x, y) for x in range(1, 4) for y in range(1, 4)}
        # FROM missing from the palette is index 0 (the white pixel at 0,0)
        self.check("replace_color\t123456\t00c000\t0,0,2,0,2,2", recoloured({(0, 0)}, 0))
        # TO already in the palette (blue) is used, not allocated again
        self.check("replace_color\tff0000\t0000ff" + rect, recoloured(square, 1, BLUE))
        # upper-case digits; a short colour reads its leading pairs ("ff" is ff0000)
        self.check("replace_color\tFF0000\t00C000" + rect, recoloured(square))
        self.check("replace_color\tff\t00c000" + rect, recoloured(square))
        # replace_color lines in order: red -> green, then green -> white
        expected = recoloured(square)
        expected[2][2] = WHITE
        self.check("replace_color\tff0000\t00c000" + rect + "\n\nreplace_color\t00c000\tffffff\t2,2",
                   expected)

    def test_full_palette_takes_the_closest_colour(self):
        # every entry in use (libgd counts unused entries as free)
        palette = [(i, i, i) for i in range(256)]
        rows = [[16 * y + x for x in range(16)] for y in range(16)]
        status, out, _ = run({"t.gif": make_gif(rows, palette)},
                             "^gif_template[t.gif;replace_color\tc8c8c8\t0a0b0c\t0,0,15,0,15,15,0,15]")
        _, _, got = decode(picture_response(self, out))
        expected = colours(rows, palette)
        expected[12][8] = (11, 11, 11)
        self.assertEqual(got, expected)


# ---- text ------------------------------------------------------------------------

# A font of cells 7 rows high (the first row of a cell is no part of the
# glyph: it is inked here so that drawing or measuring it shows), 6 columns
# wide, background transparent (index 0), ink black (#) and green (+).
CELL = 7
SPACE = 3
ALPHABET = " A.BI"
GLYPHS = {
    " ": ["######", "######", "......", "......", "......", "......"],  # never drawn
    "A": [".##...", "#..#..", "####..", "#..#..", "#..+..", "......"],  # width 5
    ".": ["......", "......", "......", "......", ".+....", "......"],  # width 3
    "B": ["#####.", "#....#", "#####+", "#....#", "######", "......"],  # width 7
    "I": ["#.....", "#.....", "#.....", "#.....", "#.....", "......"],  # column 0 only: width 0
}
WIDTH = {"A": 5, ".": 3, "B": 7, "I": 0}


def font_image(alphabet=ALPHABET):
    rows = []
    for ch in alphabet:
        rows.append([1] * 6)
        rows.extend([{".": 0, "#": 1, "+": 2}[c] for c in line] for line in GLYPHS[ch])
    return make_gif(rows, [WHITE, BLACK, GREEN], transparency=0)


TEXT_PALETTE = [WHITE, BLUE]
TEXT_ROWS = [[1] * 40 for _ in range(8)]
TEXT_TEMPLATE = make_gif(TEXT_ROWS, TEXT_PALETTE)
FONT_MACRO = "@font\nfont.gif\n%d\t%d\n%s\n" % (CELL, SPACE, ALPHABET)


def stamped(glyphs):
    """The text template with (character, x, y) glyphs drawn."""
    rows = colours(TEXT_ROWS, TEXT_PALETTE)
    for ch, gx, gy in glyphs:
        for dy, line in enumerate(GLYPHS[ch]):
            for dx, c in enumerate(line):
                x, y = gx + dx, gy + dy
                if c != "." and 0 <= x < 40 and 0 <= y < 8:
                    rows[y][x] = BLACK if c == "#" else GREEN
    return rows


class Text(unittest.TestCase):
    def draw(self, commands, macro=FONT_MACRO, font=None):
        files = {"t.gif": TEXT_TEMPLATE, "font.gif": font or font_image(), "_macro.cfg": macro}
        status, out, _ = run(files, "^gif_template[t.gif;%s]" % commands)
        self.assertEqual(status, 0)
        return decode(picture_response(self, out))[2]

    def test_layout(self):
        cases = [
            # SPACING 0: each glyph's own width, the space (index 0) advances by B
            ("spacing 0", "0\t2\t1\tAB A", [("A", 2, 1), ("B", 7, 1), ("A", 17, 1)]),
            ("a glyph inked in column 0 only has width 0", "0\t0\t0\tIAIIB",
             [("A", 0, 0), ("B", 5, 0)]),
            ("spacing 10", "10\t0\t2\tAIB .A", [("A", 0, 2), ("B", 20, 2), (".", 40, 2)]),
            ("negative spacing", "-6\t30\t0\tAB", [("A", 30, 0), ("B", 24, 0)]),
            # missing characters, a tab among them, are drawn as "."
            ("missing glyphs", "0\t1\t2\tAZ\t.", [("A", 1, 2), (".", 6, 2), (".", 9, 2), (".", 12, 2)]),
            ("clipped at the edges", "0\t-3\t-2\tA\n0\t36\t5\tBB", [("A", -3, -2), ("B", 36, 5)]),
            ("far outside", "0\t2147483600\t0\tABABAB\n0\t0\t-2147483648\tA", []),
        ]
        for name, commands, glyphs in cases:
            with self.subTest(name):
                self.assertEqual(art(self.draw(commands)), art(stamped(glyphs)))

    def test_fonts(self):
        cases = [
            # without "." in the alphabet a missing character is index 0: not
            # drawn, advancing by B
            ("no dot", "@font\nfont.gif\n7\t3\n AB\n", font_image(" AB"), "0\t0\t0\tZA",
             [("A", 3, 0)]),
            # no alphabet line: every character is index 0
            ("no alphabet", "@font\nfont.gif\n7\t3\n", None, "0\t0\t0\tAB", []),
        ]
        for name, macro, font, commands, glyphs in cases:
            with self.subTest(name):
                self.assertEqual(art(self.draw(commands, macro, font)), art(stamped(glyphs)))

    def test_text_and_polygons_together(self):
        rows = self.draw("replace_color\t0000ff\tff0000\t0,0,39,0,39,7,0,7\n0\t0\t0\tA")
        expected = [[RED if p == BLUE else p for p in row] for row in stamped([("A", 0, 0)])]
        self.assertEqual(art(rows), art(expected))


# ---- responses, files and the fixed picture --------------------------------------------

class Output(unittest.TestCase):
    def test_fixed_picture(self):
        w, h, rows = decode(FALLBACK)
        self.assertEqual((len(FALLBACK), w, h, rows), (43, 1, 1, [[None]]))
        cases = [
            ("no template", {}, "^gif_template[missing.gif]"),
            ("template is no GIF", {"t.gif": b"GIF89a but not really"}, "^gif_template[t.gif]"),
            ("empty template", {"t.gif": b""}, "^gif_template[t.gif]"),
            ("text line without a font", {"t.gif": TEXT_TEMPLATE},
             "^gif_template[t.gif;replace_color\t0000ff\tff0000\t0,0,3,3\n0\t0\t0\tA]"),
            ("font macro undefined", {"t.gif": TEXT_TEMPLATE, "font.gif": font_image()},
             "^gif_template[t.gif;0\t0\t0\tA]"),
        ]
        for name, files, page in cases:
            with self.subTest(name):
                status, out, _ = run(files, page)
                self.assertEqual((status, out), (0, PICTURE_HEADER + FALLBACK))

    def test_response_is_the_picture_alone(self):
        # page text around the call, a null page, a two-argument call
        template = make_gif([[0, 1], [1, 0]], [WHITE, RED], transparency=1)
        for page in ("before ^gif_template[t.gif] after\n", "^gif_template[t.gif]",
                     "@main\n^gif_template[/t.gif;]\n", "^header[X-Test;1]^gif_template[t.gif]"):
            with self.subTest(page=page):
                status, out, _ = run({"t.gif": template}, page)
                self.assertEqual(status, 0)
                if page.startswith("^header"):
                    self.assertTrue(out.startswith(b"X-Test: 1\n"), out[:40])
                    out = out[len(b"X-Test: 1\n"):]
                # the template's transparent colour survives
                self.assertEqual(decode(picture_response(self, out))[2], [[WHITE, None], [None, WHITE]])

    def test_into_a_file(self):
        page = "<^gif_template[t.gif;replace_color\tffffff\t00c000\t0,0;sub/out.gif]>"
        status, out, files = run({"t.gif": POLY_TEMPLATE}, page.replace("sub/", ""))
        self.assertEqual(out, b"Content-type: text/html\nContent-length: 2\n\n<>")
        self.assertEqual(decode(files["out.gif"])[2], recoloured({(0, 0)}, 0))
        # the fixed picture goes into the file as well
        status, out, files = run({}, "<^gif_template[none.gif;;out.gif]>")
        self.assertEqual((out[-2:], files["out.gif"]), (b"<>", FALLBACK))
        # a file that cannot be opened: the error text, nothing written
        status, out, files = run({"t.gif": POLY_TEMPLATE}, page)
        self.assertEqual(out, b"Content-type: text/html\nContent-length: 29\n\n"
                              b"<[gif_template: write error]>")
        self.assertEqual(sorted(files), ["page.html", "t.gif"])


def main():
    global VESTRA
    VESTRA = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=1)


if __name__ == "__main__":
    main()
