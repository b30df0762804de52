"""kvb plot drawn with cairo: the formats by extension, lines that reach the first
and last samples whole, anti-aliasing, and a second y axis for a second unit."""
import os
import subprocess

import pytest

PIL = pytest.importorskip("PIL.Image")

from view_harness import KVB, simulate

BLUE = (31, 119, 180)  # the first curve's colour


@pytest.fixture(scope="module")
def step(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("plot"))
    return simulate("rc_step", os.path.join(d, "step.kvb")), d


def plot(db, out, *channels, extra=()):
    return subprocess.run([KVB, "plot", db, "RC step response", *channels, "-o", out, *extra],
                          capture_output=True, text=True)


def test_formats_follow_the_extension_and_others_are_refused(step):
    db, d = step
    for name, magic in (("a.png", b"\x89PNG"), ("a.svg", b"<?xml"), ("a.PDF", b"%PDF-")):
        r = plot(db, os.path.join(d, name), "v(out)")
        assert r.returncode == 0, r.stderr
        with open(os.path.join(d, name), "rb") as f:
            assert f.read(5).startswith(magic), name
    for name in ("a.jpg", "a", "a.png.txt", "dir.png/a"):
        r = plot(db, os.path.join(d, name), "v(out)")
        assert r.returncode == 2 and "PNG, SVG and PDF" in r.stderr, (name, r.stderr)
        assert not os.path.exists(os.path.join(d, name))


def curve_columns(img, colour, tolerance=60):
    """x -> (top, bottom) of the pixels close to colour in each column."""
    px = img.load()
    out = {}
    for x in range(img.width):
        ys = [y for y in range(img.height)
              if sum(abs(a - b) for a, b in zip(px[x, y][:3], colour)) < tolerance]
        if ys:
            out[x] = (min(ys), max(ys))
    return out


def test_the_first_and_last_samples_are_drawn_whole_and_smooth(step):
    db, d = step
    out = os.path.join(d, "current.png")
    # i(c1) jumps from 0 at the first step to its largest value at the second.
    assert plot(db, out, "i(c1)").returncode == 0
    img = PIL.open(out).convert("RGB")
    cols = curve_columns(img, BLUE)
    first, last = min(cols), max(cols)
    top, bottom = cols[first]
    heights = [b - t for t, b in cols.values()]
    # The jump is drawn in the first columns over (nearly) the whole plot height.
    assert max(b - t for x, (t, b) in cols.items() if x <= first + 2) > 0.8 * max(heights)
    assert last - first > 0.9 * img.width * 0.8
    # Anti-aliased: shades between the curve's colour and the white background.
    shades = {img.getpixel((x, y)) for x in range(first, last, 7) for y in range(img.height)}
    assert len(shades) > 20


def test_a_second_unit_gets_an_axis_on_the_right(step):
    db, d = step

    def right_margin_ink(path):
        img = PIL.open(path).convert("L")
        w, h = img.size
        # Right of the frame of a plot with one axis: empty unless a right axis is drawn.
        return sum(1 for x in range(w - 14, w) for y in range(60, h - 50) if img.getpixel((x, y)) < 128)

    one, two = os.path.join(d, "one.png"), os.path.join(d, "two.png")
    assert plot(db, one, "v(out)", "v(in)").returncode == 0
    assert plot(db, two, "v(out)", "i(c1)").returncode == 0
    assert right_margin_ink(one) == 0 and right_margin_ink(two) > 20
    logy = os.path.join(d, "logy.png")
    assert plot(db, logy, "i(c1)", extra=("--logy",)).returncode == 0
