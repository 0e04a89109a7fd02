#!/usr/bin/python3
"""How close dorvex's output comes to the original pictures, by palette.

Rebuilds eight pictures from Debian packages: astronaut.png, coffee.png,
chelsea.png, rocket.jpg, logo.png and color.png from python3-skimage's data
folder, and the grub-4x3.png of desktop-base's spacefun-theme and
softwaves-theme. Each is composited over white where it has alpha, scaled
with Pillow's LANCZOS filter to at most 740 pixels on its longer side and
cropped to an even width (dorvex keeps an even number of columns); these
8-bit RGB pictures are the originals.

Each picture, with a palette of its own, goes through the whole chain:
PNG -> dorvex-prep -> TGA -> dorvex [-fPALETTE] [-nd] -> PCX, and the PCX,
decoded with Pillow, is compared with the original. The palettes, one row
each:

  built-in      dorvex without -f
  ImageMagick   convert PIC +dither -colors 256 PNG8:pal.png, made a PCX
                palette file with dorvex-prep --palette (--magick-dither:
                without +dither, ImageMagick's palette keeps only the colors
                its own dither used); a palette of fewer than 256 colors is
                filled as dorvex-prep --palette fills it
  fitted        dorvex-prep --fit-palette PAL.pcx PIC
  fitted --nd   dorvex-prep --fit-palette PAL.pcx --nd PIC

The fitted rows are left out, with a note, when the given dorvex-prep does
not offer --fit-palette. Each row gives, dithered and with -nd: the PSNR of
one mean squared error over every channel sample of all the pictures, and
the mean CIEDE2000 difference (skimage.color.deltaE_ciede2000 on
skimage.color.rgb2lab) over all their pixels.

--beyond measures other pictures the same way: sixteen other color pictures
of the two packages, each with a palette of its own, and the sixteen as one
batch with one shared palette, converted in one dorvex run (which converts
them in the byte order of their names; these names keep the same order
upper-cased). ImageMagick's batch palette is fitted to one picture holding
every pixel of the sixteen: their rows laid end to end and cut into rows of
740 pixels, the last row completed with the first pixels of the sequence.
Its tables give the fitted palettes' lead over ImageMagick's.

--timing runs dorvex-prep on the sixteen as one batch: converting them
alone, with --fit-palette, and with --fit-palette --nd, each a whole
process, round-robin (the order rotated from round to round) after one
warm-up round; it gives the median times and, per round, the time of each
fit divided by the plain conversion's: their median, quartiles, lowest and
highest. --against OTHER runs another dorvex-prep's three jobs in the same
rounds, and gives each job's time per round against the other build's.

    /usr/bin/python3 bench/fit_quality.py [--dorvex build/release/dorvex]
        [--prep build/release/dorvex-prep] [--work DIR] [--per-picture]
        [--magick-dither] [--beyond] [--timing [--rounds N] [--against PREP]]
        [--self-test]
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
    from PIL import Image
    from skimage import color as skcolor
    MISSING = ""
except ImportError as missing:
    MISSING = str(missing)

SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
DESKTOP_BASE = "/usr/share/desktop-base"
LONGER_SIDE = 740

# (name, source file); the names are lower-case letters and '-', so that their
# byte order is the same upper-cased.
EIGHT = [
    ("astronaut", f"{SKIMAGE_DATA}/astronaut.png"),
    ("coffee", f"{SKIMAGE_DATA}/coffee.png"),
    ("chelsea", f"{SKIMAGE_DATA}/chelsea.png"),
    ("rocket", f"{SKIMAGE_DATA}/rocket.jpg"),
    ("logo", f"{SKIMAGE_DATA}/logo.png"),
    ("color", f"{SKIMAGE_DATA}/color.png"),
    ("spacefun", f"{DESKTOP_BASE}/spacefun-theme/grub/grub-4x3.png"),
    ("softwaves", f"{DESKTOP_BASE}/softwaves-theme/grub/grub-4x3.png"),
]

BEYOND = [
    ("hubble", f"{SKIMAGE_DATA}/hubble_deep_field.jpg"),
    ("ihc", f"{SKIMAGE_DATA}/ihc.png"),
    ("motorcycle", f"{SKIMAGE_DATA}/motorcycle_left.png"),
    ("retina", f"{SKIMAGE_DATA}/retina.jpg"),
    ("emerald", f"{DESKTOP_BASE}/emerald-theme/grub/grub-4x3.png"),
    ("homeworld", f"{DESKTOP_BASE}/homeworld-theme/grub/grub-4x3.png"),
    ("homeworld-wide", f"{DESKTOP_BASE}/homeworld-theme/grub/grub-16x9.png"),
    ("joy", f"{DESKTOP_BASE}/joy-theme/grub/grub-4x3.png"),
    ("joy-login", f"{DESKTOP_BASE}/joy-theme/login/sddm-preview.jpg"),
    ("futureprototype", f"{DESKTOP_BASE}/futureprototype-theme/grub/grub-4x3.png"),
    ("lines", f"{DESKTOP_BASE}/lines-theme/grub/grub-4x3.png"),
    ("lines-login", f"{DESKTOP_BASE}/lines-theme/login/sddm-preview.jpg"),
    ("moonlight", f"{DESKTOP_BASE}/moonlight-theme/grub/grub-4x3.png"),
    ("moonlight-wide", f"{DESKTOP_BASE}/moonlight-theme/grub/grub-16x9.png"),
    ("softwaves-login", f"{DESKTOP_BASE}/softwaves-theme/login/sddm-preview.jpg"),
    ("spacefun-login", f"{DESKTOP_BASE}/spacefun-theme/login/sddm-preview.jpg"),
]

ROWS = ["built-in", "ImageMagick", "fitted", "fitted --nd"]
MODES = [("dithered", []), ("-nd", ["-nd"])]


class ChainError(Exception):
    """A step of the chain failed or gave what it should not; the text says which."""


def run(argv, cwd=None):
    """Runs argv; its exit status and its standard output and error as text."""
    proc = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode, proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace")


def run_checked(argv, cwd=None):
    """run, raising ChainError unless the exit status is 0; the text."""
    status, text = run(argv, cwd)
    if status != 0:
        raise ChainError(f"{' '.join(argv)} ended with status {status}:\n{text}")
    return text


# --- the originals ---------------------------------------------------------


def prepare(source):
    """The original made from source: 8-bit RGB, alpha over white, scaled, even width."""
    with Image.open(source) as image:
        image.load()
        if "A" in image.getbands() or "transparency" in image.info:
            rgba = image.convert("RGBA")
            white = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
            picture = Image.alpha_composite(white, rgba).convert("RGB")
        else:
            picture = image.convert("RGB")
    w, h = picture.size
    longer = max(w, h)
    if longer > LONGER_SIDE:
        # The nearest whole size, the longer side exactly LONGER_SIDE.
        size = (max(1, (2 * w * LONGER_SIDE + longer) // (2 * longer)),
                max(1, (2 * h * LONGER_SIDE + longer) // (2 * longer)))
        picture = picture.resize(size, Image.Resampling.LANCZOS)
    if picture.size[0] % 2:
        picture = picture.crop((0, 0, picture.size[0] - 1, picture.size[1]))
    return picture


def make_originals(sources, folder):
    """Writes NAME.png for each (name, source) into folder; {name: RGB array}."""
    os.makedirs(folder, exist_ok=True)
    originals = {}
    for name, source in sources:
        if not os.path.exists(source):
            raise ChainError(f"{source} is missing (python3-skimage and desktop-base are needed)")
        picture = prepare(source)
        picture.save(os.path.join(folder, name + ".png"))
        originals[name] = np.asarray(picture, dtype=np.uint8)
    return originals


# --- the measures ----------------------------------------------------------


class Score:
    """Sums over pictures: squared channel differences and CIEDE2000 per pixel."""

    def __init__(self):
        self.squared = 0
        self.samples = 0
        self.delta_e = 0.0
        self.pixels = 0

    def add(self, original, result, original_lab=None):
        """Adds the differences of result, dorvex's picture, from original."""
        assert original.dtype == np.uint8 and result.dtype == np.uint8
        if original.shape != result.shape:
            raise ChainError(f"dorvex's picture is {result.shape}, its original {original.shape}")
        diff = original.astype(np.int64) - result.astype(np.int64)
        self.squared += int(np.sum(diff * diff))
        self.samples += diff.size
        lab = original_lab if original_lab is not None else skcolor.rgb2lab(original)
        self.delta_e += float(np.sum(skcolor.deltaE_ciede2000(lab, skcolor.rgb2lab(result))))
        self.pixels += original.shape[0] * original.shape[1]

    def merge(self, other):
        """Adds the sums of other."""
        self.squared += other.squared
        self.samples += other.samples
        self.delta_e += other.delta_e
        self.pixels += other.pixels

    def psnr(self):
        """PSNR in dB of the mean squared error over all samples added."""
        assert self.samples > 0
        if self.squared == 0:
            return math.inf
        return 10.0 * math.log10(255.0 * 255.0 * self.samples / self.squared)

    def mean_delta_e(self):
        """Mean CIEDE2000 over all pixels added."""
        assert self.pixels > 0
        return self.delta_e / self.pixels


# --- the chain -------------------------------------------------------------


class Chain:
    """The programs of the chain and how ImageMagick's palette is taken."""

    def __init__(self, dorvex, prep, magick_dither):
        self.dorvex, self.prep, self.magick_dither = dorvex, prep, magick_dither
        self.can_fit = self.prep_can_fit()
        # The rows this dorvex-prep can fill.
        self.rows = ROWS if self.can_fit else ROWS[:2]

    def prep_can_fit(self):
        """Whether dorvex-prep offers --fit-palette, by its --help."""
        status, text = run([self.prep, "--help"])
        return status == 0 and "--fit-palette" in text

    def convert_tgas(self, pngs, folder):
        """dorvex-prep's TGA files of pngs, in folder; their paths."""
        os.makedirs(folder, exist_ok=True)
        run_checked([self.prep, "-o", folder] + pngs)
        return [tga_path(folder, png) for png in pngs]

    def magick_palette(self, png, folder):
        """ImageMagick's 256-color palette of png as a PCX palette file; its path.

        By default the colors of ImageMagick's color reduction alone (+dither):
        its own dither would leave only the colors it happens to use (96 of a
        wallpaper's 256, for one), where dorvex's dither will use them all."""
        os.makedirs(folder, exist_ok=True)
        indexed = os.path.join(folder, "pal.png")
        dither = [] if self.magick_dither else ["+dither"]
        run_checked(["convert", png] + dither + ["-colors", "256", "PNG8:" + indexed])
        with Image.open(indexed) as image:
            if image.mode != "P":
                raise ChainError(f"ImageMagick wrote {indexed} as {image.mode}, not indexed")
        run_checked([self.prep, "--palette", "-o", folder, indexed])
        return os.path.join(folder, "pal.pcx")

    def fit(self, pngs, folder, nd):
        """dorvex-prep --fit-palette on pngs into folder: the palette's path and the TGA paths."""
        os.makedirs(folder, exist_ok=True)
        palette = os.path.join(folder, "fit.pcx")
        argv = [self.prep, "--fit-palette", palette] + (["--nd"] if nd else []) + ["-o", folder] + pngs
        run_checked(argv)
        if not os.path.exists(palette):
            raise ChainError(f"{' '.join(argv)} wrote no {palette}")
        return palette, [tga_path(folder, png) for png in pngs]

    def dorvex_run(self, pattern, expected, palette, options, folder):
        """Runs dorvex on pattern in an empty folder; the decoded RGB arrays of expected."""
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        argv = [self.dorvex, pattern] + ([f"-f{palette}"] if palette else []) + options
        _, text = run(argv, cwd=folder)  # dorvex's exit status is 1 after every batch
        if palette and "Using palette from PCX file." not in text:
            raise ChainError(f"{' '.join(argv)} did not take the palette:\n{text}")
        trailer = None
        if palette:
            with open(palette, "rb") as f:
                trailer = f.read()[-768:]
        results = []
        for tga in expected:
            pcx = os.path.join(folder, pcx_name(os.path.basename(tga)))
            if not os.path.exists(pcx):
                raise ChainError(f"{' '.join(argv)} wrote no {pcx}:\n{text}")
            with open(pcx, "rb") as f:
                data = f.read()
            if trailer is not None and data[-768:] != trailer:
                raise ChainError(f"{pcx} does not carry the palette of {palette}")
            with Image.open(pcx) as image:
                results.append(np.asarray(image.convert("RGB"), dtype=np.uint8))
        return results


def tga_path(folder, png):
    """The TGA file dorvex-prep makes of png in folder."""
    return os.path.join(folder, os.path.splitext(os.path.basename(png))[0] + ".tga")


def pcx_name(tga_name):
    """The name of dorvex's output for tga_name: upper-cased, its first .TGA made .pcx."""
    upper = tga_name.upper()
    at = upper.find(".TGA")
    assert at >= 0
    return upper[:at] + ".pcx" + upper[at + 4:]


# --- one palette per picture -----------------------------------------------


def per_picture_scores(chain, names, originals, folder, per_picture):
    """{row: {mode: Score}} over names, each picture with a palette of its own.

    With per_picture, also {(row, mode, name): Score} of each picture alone."""
    pictures = os.path.join(folder, "pictures")
    labs = {name: skcolor.rgb2lab(originals[name]) for name in names}
    scores = {row: {mode: Score() for mode, _ in MODES} for row in ROWS}
    single = {}
    for name in names:
        png = os.path.join(pictures, name + ".png")
        base = os.path.join(folder, "runs", name)
        plain_tga = chain.convert_tgas([png], os.path.join(base, "tga"))[0]
        sources = {
            "built-in": (None, plain_tga),
            "ImageMagick": (chain.magick_palette(png, os.path.join(base, "magick")), plain_tga),
        }
        if chain.can_fit:
            for row, nd in (("fitted", False), ("fitted --nd", True)):
                palette, tgas = chain.fit([png], os.path.join(base, row.replace(" --", "-")), nd)
                sources[row] = (palette, tgas[0])
        for row in chain.rows:
            palette, tga = sources[row]
            for mode, options in MODES:
                result = chain.dorvex_run(tga, [tga], palette, options, os.path.join(base, "out"))[0]
                alone = Score()
                alone.add(originals[name], result, labs[name])
                scores[row][mode].merge(alone)
                if per_picture:
                    single[(row, mode, name)] = alone
    return scores, single


# --- one palette for a batch -----------------------------------------------


def mosaic(arrays, width):
    """Every pixel of arrays, rows end to end, in rows of width; the last row
    completed from the first pixels."""
    pixels = np.concatenate([a.reshape(-1, 3) for a in arrays])
    short = -len(pixels) % width
    if short:
        pixels = np.concatenate([pixels, pixels[:short]])
    return pixels.reshape(-1, width, 3)


def batch_scores(chain, names, originals, folder):
    """{row: {mode: Score}} of names converted as one batch with one palette."""
    pictures = os.path.join(folder, "pictures")
    pngs = [os.path.join(pictures, name + ".png") for name in names]
    base = os.path.join(folder, "batch")
    plain_tgas = chain.convert_tgas(pngs, os.path.join(base, "tga"))
    everything = os.path.join(base, "mosaic.png")
    Image.fromarray(mosaic([originals[n] for n in names], LONGER_SIDE)).save(everything)
    sources = {
        "built-in": (None, plain_tgas),
        "ImageMagick": (chain.magick_palette(everything, os.path.join(base, "magick")), plain_tgas),
    }
    if chain.can_fit:
        for row, nd in (("fitted", False), ("fitted --nd", True)):
            sources[row] = chain.fit(pngs, os.path.join(base, row.replace(" --", "-")), nd)
    labs = {name: skcolor.rgb2lab(originals[name]) for name in names}
    scores = {row: {mode: Score() for mode, _ in MODES} for row in ROWS}
    for row in chain.rows:
        palette, tgas = sources[row]
        folder_of = os.path.dirname(tgas[0])
        assert all(os.path.dirname(t) == folder_of for t in tgas)
        for mode, options in MODES:
            results = chain.dorvex_run(os.path.join(folder_of, "*.tga"), tgas, palette, options,
                                       os.path.join(base, "out"))
            for name, result in zip(names, results):
                scores[row][mode].add(originals[name], result, labs[name])
    return scores


# --- tables ----------------------------------------------------------------


def cell(score):
    """A table cell: PSNR and mean ΔE00."""
    return f"{score.psnr():.2f} dB, {score.mean_delta_e():.2f}"


def quality_table(title, scores, chain):
    """Markdown: a line per row of chain, PSNR and ΔE00 dithered and with -nd."""
    magick = "`-colors 256`" if chain.magick_dither else "`+dither -colors 256`"
    labels = {"built-in": "built-in palette", "ImageMagick": f"ImageMagick's {magick} palette",
              "fitted": "`--fit-palette`", "fitted --nd": "`--fit-palette --nd`"}
    lines = [f"| {title} | dithered | `-nd` |", "|---|---|---|"]
    for row in chain.rows:
        lines.append(f"| {labels[row]} | {cell(scores[row]['dithered'])} | {cell(scores[row]['-nd'])} |")
    return "\n".join(lines)


def per_picture_table(names, single, rows):
    """Markdown: a line per picture, a column per row and mode."""
    head = "| picture | " + " | ".join(f"{row}, {mode}" for row in rows for mode, _ in MODES) + " |"
    lines = [head, "|---" * (1 + 2 * len(rows)) + "|"]
    for name in names:
        lines.append(f"| {name} | " + " | ".join(cell(single[(row, mode, name)])
                                                for row in rows for mode, _ in MODES) + " |")
    return "\n".join(lines)


# Each mode's fitted palette against ImageMagick's: (dorvex mode, fitted row).
LEADS = [("dithered", "fitted"), ("-nd", "fitted --nd")]


def lead_table(title, entries, pictures=()):
    """The fitted palettes' lead over ImageMagick's, a line per (label, {row: {mode: Score}})
    of entries and then of pictures, and a last line with the smallest lead of pictures."""
    lines = [f"| {title} | dithered: ImageMagick | `--fit-palette` | lead | "
             "`-nd`: ImageMagick | `--fit-palette --nd` | lead |", "|---" * 7 + "|"]
    smallest = {mode: (math.inf, -math.inf) for mode, _ in LEADS}
    for number, (label, scores) in enumerate(list(entries) + list(pictures)):
        cells = []
        for mode, row in LEADS:
            magick, fitted = scores["ImageMagick"][mode], scores[row][mode]
            gain, delta = fitted.psnr() - magick.psnr(), fitted.mean_delta_e() - magick.mean_delta_e()
            if number >= len(entries):
                smallest[mode] = (min(smallest[mode][0], gain), max(smallest[mode][1], delta))
            cells += [cell(magick), cell(fitted), f"{gain:+.2f} dB, ΔE00 {delta:+.2f}"]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    if pictures:
        cells = []
        for mode, _ in LEADS:
            cells += ["", "", f"{smallest[mode][0]:+.2f} dB, ΔE00 {smallest[mode][1]:+.2f}"]
        lines.append("| smallest lead of a picture, largest ΔE00 change | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def picture_entries(names, single):
    """lead_table's entries for each picture alone."""
    return [(name, {row: {mode: single[(row, mode, name)] for mode, _ in MODES} for row in ROWS
                    if (row, MODES[0][0], name) in single}) for name in names]


NO_FIT = "(`{prep}` offers no --fit-palette: the fitted rows are left out.)"


# --- timing ----------------------------------------------------------------


def spread(values):
    """Median, quartiles, lowest and highest of values, as table cells."""
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return f"{median:.2f} | {q1:.2f}–{q3:.2f} | {min(values):.2f} | {max(values):.2f}"


def timing(chain, names, originals, folder, rounds, against=None):
    """Markdown: dorvex-prep converting the batch alone and with --fit-palette.

    With against (another dorvex-prep), its runs take turns with chain.prep's
    in the same rounds, and each job's time is also given per round against
    the other build's."""
    pictures = os.path.join(folder, "pictures")
    pngs = [os.path.join(pictures, name + ".png") for name in names]
    base = os.path.join(folder, "timing")
    kinds = [("convert", []), ("--fit-palette", ["--fit-palette", "FIT"]),
             ("--fit-palette --nd", ["--fit-palette", "FIT", "--nd"])]
    builds = [("", chain.prep)] + ([("against: ", against)] if against else [])
    jobs = [(label + kind, prep, options) for label, prep in builds for kind, options in kinds]
    times = {job: [] for job, _, _ in jobs}
    for r in range(rounds + 1):  # round 0 warms up
        shift = r % len(jobs)
        for job, prep, options in jobs[shift:] + jobs[:shift]:
            out = os.path.join(base, "".join(c for c in job if c.isalnum()))
            if os.path.exists(out):
                shutil.rmtree(out)
            os.makedirs(out)
            argv = [prep] + [os.path.join(out, "fit.pcx") if o == "FIT" else o for o in options] + ["-o", out] + pngs
            start = time.perf_counter()
            status, text = run(argv)
            elapsed = time.perf_counter() - start
            if status != 0:
                raise ChainError(f"{' '.join(argv)} ended with status {status}:\n{text}")
            if r:
                times[job].append(elapsed)
    pixels = sum(originals[name].shape[0] * originals[name].shape[1] for name in names)
    lines = [f"{len(names)} pictures, {pixels / 1e6:.2f} million pixels, {rounds} rounds", "",
             "| dorvex-prep | median | per round / plain conversion: median | quartiles | lowest | highest |",
             "|---|---:|---:|---:|---:|---:|"]
    for label, _ in builds:
        plain = times[label + "convert"]
        lines.append(f"| {label}convert alone | {statistics.median(plain) * 1000:.1f} ms | 1 | | | |")
        for kind, _ in kinds[1:]:
            job = label + kind
            ratios = [t / p for t, p in zip(times[job], plain)]
            lines.append(f"| {label}`{kind}` | {statistics.median(times[job]) * 1000:.1f} ms | {spread(ratios)} |")
    if against:
        lines += ["", f"| each job per round / the same job of {against} | median | quartiles | lowest | highest |",
                  "|---|---:|---:|---:|---:|"]
        for kind, _ in kinds:
            ratios = [t / o for t, o in zip(times[kind], times["against: " + kind])]
            lines.append(f"| {kind} | {spread(ratios)} |")
    return "\n".join(lines)


# --- self-test -------------------------------------------------------------


def self_test():
    """Checks the measures on cases with known answers; exit status 0 if they hold."""
    failures = []

    def check(what, got, want, tolerance=1e-9):
        close = got == want if isinstance(want, tuple) else abs(got - want) <= tolerance
        if not close:
            failures.append(f"{what}: {got}, expected {want}")

    black = np.zeros((2, 4, 3), np.uint8)
    # One picture off by 1 in every sample, another exact with three times the
    # samples: pooled MSE 1/4, not the mean of per-picture MSEs (1/2) nor of PSNRs.
    off = Score()
    off.add(black, black + 1)
    check("PSNR, every sample off by one", off.psnr(), 20 * math.log10(255))
    pooled = Score()
    pooled.add(black, black + 1)
    pooled.add(np.zeros((6, 4, 3), np.uint8), np.zeros((6, 4, 3), np.uint8))
    check("PSNR pooled over samples", pooled.psnr(), 10 * math.log10(255 * 255 * 4))
    # CIEDE2000 between black and white is 100; the mean is per pixel, over all pictures.
    white = np.full((1, 2, 3), 255, np.uint8)
    mixed = Score()
    mixed.add(np.zeros((1, 2, 3), np.uint8), white)
    mixed.add(white.repeat(3, axis=1), white.repeat(3, axis=1))
    check("mean CIEDE2000 pooled over pixels", mixed.mean_delta_e(), 100 * 2 / 8, 1e-3)
    # The mosaic keeps every pixel once and completes its last row from the start.
    a = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3)
    b = np.arange(1 * 2 * 3, dtype=np.uint8).reshape(1, 2, 3) + 100
    m = mosaic([a, b], 3)
    check("mosaic rows", m.shape[0], 3)
    flat = m.reshape(-1, 3)
    check("mosaic order", int(np.sum(flat[:6] != a.reshape(-1, 3))) + int(np.sum(flat[6:8] != b.reshape(-1, 3))), 0)
    check("mosaic completion", int(np.sum(flat[8] != a.reshape(-1, 3)[0])), 0)
    check("output name", int(pcx_name("joy-login.tga") == "JOY-LOGIN.pcx"), 1)
    # An odd width loses its last column; the longer side becomes 740.
    check("even width", prepare_size((451, 300)), (450, 300))
    check("scaled", prepare_size((1411, 1411)), (740, 740))
    check("scaled, even width", prepare_size((1000, 872)), (740, 645))
    for failure in failures:
        print("FAILED", failure)
    print("self-test:", "failed" if failures else "passed")
    return 1 if failures else 0


def prepare_size(size):
    """The size prepare gives a picture of size."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "p.png")
        Image.new("RGB", size, (10, 200, 30)).save(path)
        return prepare(path).size


# --- driver ----------------------------------------------------------------


def tool_versions(chain):
    # "Version: ImageMagick 6.9.11-60 Q16 x86_64 2021-01-25 https://imagemagick.org"
    magick = " ".join(run(["convert", "-version"])[1].split()[1:4])
    import PIL
    import skimage
    _, dorvex_version = run([chain.dorvex, "--version"])
    _, prep_version = run([chain.prep, "--version"])
    return (f"{dorvex_version.strip()}; {prep_version.strip()}; {magick}; Pillow {PIL.__version__}; "
            f"scikit-image {skimage.__version__}; numpy {np.__version__}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dorvex", default="build/release/dorvex", help="the dorvex program")
    parser.add_argument("--prep", default="build/release/dorvex-prep", help="the dorvex-prep program")
    parser.add_argument("--work", default="", help="scratch folder, kept (default: a temporary one, removed)")
    parser.add_argument("--magick-dither", action="store_true",
                        help="ImageMagick's palette as its own dither leaves it (default: +dither)")
    parser.add_argument("--per-picture", action="store_true", help="also a table of each picture alone")
    parser.add_argument("--beyond", action="store_true", help="also sixteen other pictures, alone and as a batch")
    parser.add_argument("--timing", action="store_true", help="only the timing of --fit-palette on the batch")
    parser.add_argument("--rounds", type=int, default=21, help="timed rounds for --timing (default 21)")
    parser.add_argument("--against", default="", help="with --timing: another dorvex-prep, timed in the same rounds")
    parser.add_argument("--self-test", action="store_true", help="check the measures on known cases and stop")
    args = parser.parse_args()
    if MISSING:
        # 77: the status under which the test suite counts the self-test skipped.
        print(f"fit_quality: {MISSING} (Debian: python3-numpy python3-pil python3-skimage)", file=sys.stderr)
        # CI installs them, so there a missing one is a failure, not a skip.
        return 1 if os.environ.get("CI") == "true" else 77
    if args.self_test:
        return self_test()
    for program in (args.dorvex, args.prep):
        if not os.access(program, os.X_OK):
            parser.error(f"{program} is not a program (build it, or give --dorvex/--prep)")
    if shutil.which("convert") is None:
        parser.error("ImageMagick's convert is needed")
    dorvex, prep = os.path.abspath(args.dorvex), os.path.abspath(args.prep)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="fit_quality.")
    try:
        chain = Chain(dorvex, prep, args.magick_dither)
        print(f"Tools: {tool_versions(chain)}\n")
        if args.timing:
            if not chain.can_fit:
                print(f"(`{args.prep}` offers no --fit-palette: nothing to time.)")
                return 1
            originals = make_originals(BEYOND, os.path.join(work, "beyond", "pictures"))
            against = os.path.abspath(args.against) if args.against else None
            print(timing(chain, [n for n, _ in BEYOND], originals, os.path.join(work, "beyond"), args.rounds, against))
            return 0
        if not chain.can_fit:
            print(NO_FIT.format(prep=args.prep) + "\n")
        eight = [n for n, _ in EIGHT]
        folder = os.path.join(work, "eight")
        originals = make_originals(EIGHT, os.path.join(folder, "pictures"))
        scores, single = per_picture_scores(chain, eight, originals, folder, args.per_picture)
        print(quality_table("eight pictures, one palette each, through dorvex "
                            "(PSNR pooled over all pixels, mean ΔE00)", scores, chain))
        if args.per_picture:
            print()
            print(per_picture_table(eight, single, chain.rows))
        if chain.can_fit:
            print()
            print(lead_table("eight pictures, one palette each", [("all 8", scores)],
                             picture_entries(eight, single) if args.per_picture else ()))
        if args.beyond:
            names = [n for n, _ in BEYOND]
            folder = os.path.join(work, "beyond")
            originals = make_originals(BEYOND, os.path.join(folder, "pictures"))
            scores, single = per_picture_scores(chain, names, originals, folder, True)
            print()
            print(quality_table(f"{len(names)} other pictures, one palette each", scores, chain))
            if chain.can_fit:
                print()
                print(lead_table("other pictures, one palette each",
                                 [(f"all {len(names)}", scores)], picture_entries(names, single)))
            batch = batch_scores(chain, names, originals, folder)
            print()
            print(quality_table(f"the {len(names)} as one batch, one palette", batch, chain))
            if chain.can_fit:
                print()
                print(lead_table("one palette for a batch", [(f"the {len(names)}", batch)]))
        return 0
    except ChainError as error:
        print(f"fit_quality: {error}", file=sys.stderr)
        return 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
