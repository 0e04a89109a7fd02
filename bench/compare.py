#!/usr/bin/env python3
"""Whole-process speed of dorvex against other converters doing the same job.

Makes photo-like 16-bit TGA images with make_tga (320x200, 1920x1080,
4096x4096), then converts each with dorvex and with every peer that is
installed: Pillow (under /usr/bin/python3), netpbm and ImageMagick. Every tool
does the same job: 16-bit TGA to 256-color PCX through dorvex's built-in
palette, with Floyd-Steinberg (or, for dorvex, its own) dither. Each
conversion is run several times after one warm-up run, each time into an
empty output directory (the output is a new file, as in a batch run); the table gives the
median wall time, megapixels per second, peak resident memory (the largest
process of the job) and the ratio of each tool's median to dorvex's.

    /usr/bin/python3 bench/compare.py [--build build/release] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = [(320, 200), (1920, 1080), (4096, 4096)]

PILLOW_JOB = """
import sys
from PIL import Image
src, pal_file, dst = sys.argv[1:4]
palette = Image.new("P", (1, 1))
palette.putpalette(open(pal_file, "rb").read())
image = Image.open(src).convert("RGB")
image.quantize(palette=palette, dither=Image.Dither.FLOYDSTEINBERG).save(dst, "PCX")
"""


def run_once(argv, cwd):
    """Wall seconds and peak RSS (KiB) of one run of argv."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    return elapsed, usage.ru_maxrss, proc.returncode, err


def peak_rss(argv, cwd, ok_status):
    """Peak RSS (KiB) of the largest process of one run, measured by GNU time:
    a child forked from this Python process would start out with Python's own
    resident size, which the kernel's peak keeps."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    clear_dir(cwd)
    with tempfile.NamedTemporaryFile(mode="r") as report:
        _, _, status, err = run_once(["/usr/bin/time", "-q", "-f", "%M", "-o", report.name] + argv, cwd)
        if status not in ok_status:
            raise RuntimeError(f"{argv[0]} failed with status {status}: {err.strip()}")
        return int(report.read().split()[-1])


def clear_dir(path):
    for name in os.listdir(path):
        os.remove(os.path.join(path, name))


def measure(argv, cwd, runs, ok_status=(0,)):
    times = []
    for i in range(runs + 1):  # the first run only warms the page cache
        clear_dir(cwd)  # every run writes a new file, as a batch run does
        elapsed, _, status, err = run_once(argv, cwd)
        if status not in ok_status:
            raise RuntimeError(f"{argv[0]} failed with status {status}: {err.strip()}")
        if i > 0:
            times.append(elapsed)
    return statistics.median(times), peak_rss(argv, cwd, ok_status)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release", help="build directory holding dorvex and make_tga")
    parser.add_argument("--runs", type=int, default=0, help="timed runs per job (default: 21, 11, 5 by size)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    dorvex = os.path.join(build, "dorvex")
    make_tga = os.path.join(build, "make_tga")
    for tool in (dorvex, make_tga):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} not found: build first (cmake --workflow --preset test)")

    work = tempfile.mkdtemp(prefix="dorvex-bench-")
    try:
        # dorvex's built-in palette, taken from the trailer of a file it wrote.
        subprocess.run([make_tga, os.path.join(work, "tiny.tga"), "2", "1"], check=True)
        subprocess.run([dorvex, "tiny.tga"], cwd=work, stdout=subprocess.DEVNULL)
        palette = open(os.path.join(work, "TINY.pcx"), "rb").read()[-768:]
        pal_raw = os.path.join(work, "palette.raw")
        open(pal_raw, "wb").write(palette)
        pal_ppm = os.path.join(work, "palette.ppm")
        open(pal_ppm, "wb").write(b"P6\n256 1\n255\n" + palette)

        peers = []  # (name, argv builder)
        peers.append(("dorvex", lambda src, dst: [dorvex, src], (1,)))
        peers.append(("dorvex -nd", lambda src, dst: [dorvex, src, "-nd"], (1,)))
        if os.path.exists("/usr/bin/python3") and subprocess.run(
                ["/usr/bin/python3", "-c", "import PIL"], capture_output=True).returncode == 0:
            peers.append(("Pillow", lambda src, dst: ["/usr/bin/python3", "-c", PILLOW_JOB, src, pal_raw, dst], (0,)))
        if all(shutil.which(t) for t in ("tgatoppm", "pnmremap", "ppmtopcx")):
            peers.append(("netpbm", lambda src, dst: [
                "/bin/sh", "-c", f"tgatoppm '{src}' | pnmremap -fs -mapfile='{pal_ppm}' 2>/dev/null"
                                 f" | ppmtopcx -8bit > '{dst}'"], (0,)))
        if os.access("/usr/bin/convert", os.X_OK):
            peers.append(("ImageMagick", lambda src, dst: [
                "/usr/bin/convert", src, "-dither", "FloydSteinberg", "-remap", pal_ppm, "PCX:" + dst], (0,)))

        rows = []
        for width, height in SIZES:
            name = f"img{width}x{height}.tga"
            src = os.path.join(work, name)
            subprocess.run([make_tga, src, str(width), str(height), "--seed", "3"], check=True)
            runs = args.runs or (21 if width * height < 1e6 else 11 if width * height < 1e7 else 5)
            base = None
            for tool, argv_for, ok in peers:
                out_dir = os.path.join(work, "out-" + tool.replace(" ", ""))
                os.makedirs(out_dir, exist_ok=True)
                dst = os.path.join(out_dir, "out.pcx")
                median, peak = measure(argv_for(src, dst), out_dir, runs, ok)
                if tool == "dorvex":
                    base = median
                mp = width * height / 1e6
                rss = "n/a" if peak is None else f"{peak / 1024:.1f} MiB"
                rows.append((f"{width}x{height}", tool, runs, median, mp / median, rss, median / base))
                print(f"  {width}x{height} {tool}: {median * 1000:.1f} ms", file=sys.stderr)

        print("| image | tool | runs | median | MP/s | peak RSS | time / dorvex |")
        print("|---|---|---:|---:|---:|---:|---:|")
        for size, tool, runs, median, rate, rss, ratio in rows:
            print(f"| {size} | {tool} | {runs} | {median * 1000:.1f} ms | {rate:.1f} | {rss} | {ratio:.2f} |")
    finally:
        if args.keep:
            print(f"scratch kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
