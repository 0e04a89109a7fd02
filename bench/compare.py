#!/usr/bin/env python3
"""Whole-process speed of dorvex against other converters doing the same job.

Makes 16-bit TGA images with make_tga: photo-like ones with sensor noise of
about 2 % of full scale (--noise 2), the smoother ones of make_tga's default
("smooth"), and, written here, flat grey ones, smooth ramps without noise
("gradient") and random words ("noise"), at 320x200, 1920x1080 and 4096x4096;
and batches of photo-like files: 200 of 320x200, 2,000 of 64x48 and 20 of
1920x1080. Every tool does the same job: 16-bit TGA to 256-color PCX through
dorvex's built-in palette, dithered (Floyd-Steinberg for the peers, dorvex's
own dither) or plain (nearest color: dorvex -nd, Pillow and netpbm without
dither). dorvex runs at its default thread count, with DORVEX_THREADS=1 and
=2, on two cores (taskset -c 0,1, where the default is at most 2 threads)
and as one thread on one core (DORVEX_THREADS=1 taskset -c 0). Pillow
converts all the files of a job in one Python process.

The tools of a job run round-robin: each round runs every tool once, in an
order shuffled from round to round, after one warm-up round. The peers run
21, 11 or 5 rounds by size (5 for a batch) or --rounds; every dorvex tool
runs in every round, which are at least 21 (--thread-rounds), since the
ratios between thread counts are a few per cent and scatter by more than
that from one run to the next on a shared machine. With --outputs
fresh every run writes into an empty output directory; with --outputs
replace the outputs of the run before are left in place, so that every run
replaces files already on disk (after `sync`, so that no earlier write is
still being flushed). For each tool the table gives the median wall time, the
median over the rounds of its time divided by dorvex's (default threads, same
mode) in that round, and the lowest and highest of those ratios; and its peak
resident memory (GNU time, largest process of the job). A second table gives
per job the speed of the default thread count against DORVEX_THREADS=1
(time with one thread divided by time at the default, per round), a third
two cores against one thread on one core, each with the median of those
ratios, their quartiles, lowest and highest. Their "default" column gives the
thread count the default resolves to for that job's input: the processors of
the affinity mask, or one where a run at the default starts no thread, as
strace sees it (default_thread_count, src/run/thread_setting.cpp, also
samples a lone file's pixels); without strace, by the size rule alone (one
thread for input files of fewer bytes in all than the threshold of the mode,
both thresholds read from that file). Where it is one, both sides of the row
run the same one-thread path, and the row says "same path": its ratio is
noise alone.

    /usr/bin/python3 bench/compare.py [--build build/release] [--rounds N]
        [--thread-rounds N] [--images photo,smooth,flat,gradient,noise] [--sizes 320x200,...]
        [--batches 200x320x200,2000x64x48,20x1920x1080] [--outputs fresh|replace]
        [--peers pillow,netpbm,magick] [--other EARLIER_BUILD/dorvex]

Run it under `taskset -c 0,1` to measure on two cores (the default thread
count is then 2, or 1 for a small input; the pinned tools stay as they are).
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


PILLOW_JOB = """
import sys
from PIL import Image
pal_file, dither, out_dir = sys.argv[1:4]
palette = Image.new("P", (1, 1))
palette.putpalette(open(pal_file, "rb").read())
mode = Image.Dither.FLOYDSTEINBERG if dither == "fs" else Image.Dither.NONE
for i, src in enumerate(sys.argv[4:]):
    image = Image.open(src).convert("RGB")
    image.quantize(palette=palette, dither=mode).save(f"{out_dir}/out{i}.pcx", "PCX")
"""


def run_once(argv, cwd, env):
    """Wall seconds, exit status and standard error of one run of argv."""
    start = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - start, proc.returncode, proc.stderr.decode(errors="replace")


def clear_dir(path):
    for name in os.listdir(path):
        os.remove(os.path.join(path, name))


class Tool:
    def __init__(self, name, argv, ok=(0,), env=None):
        self.name, self.argv, self.ok, self.env = name, argv, ok, env or {}
        self.rounds = None  # the timed rounds it runs in (the first ones); None: every round
        self.times = []
        self.ratios = []
        self.peak = None
        self.replace = False  # leave the outputs of the run before in place

    def run(self, cwd):
        if self.replace:
            os.sync()  # nothing of the run before still being written
        else:
            clear_dir(cwd)  # every run writes new files, as a batch run does
        env = dict(os.environ)
        env.pop("DORVEX_THREADS", None)
        env.update(self.env)
        elapsed, status, err = run_once(self.argv, cwd, env)
        if status not in self.ok:
            raise RuntimeError(f"{self.name} failed with status {status}: {err.strip()}")
        return elapsed

    def starts_threads(self, cwd):
        """Whether one run starts any thread, as strace sees it (a clone or
        clone3 call); None where strace is missing."""
        if not shutil.which("strace"):
            return None
        with tempfile.NamedTemporaryFile(mode="r") as trace:
            saved = self.argv
            self.argv = ["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace.name] + saved
            try:
                self.run(cwd)
            finally:
                self.argv = saved
            return "clone" in trace.read()

    def measure_peak(self, cwd):
        """Peak RSS (KiB) of the largest process of one run, by GNU time: a
        child forked from this Python process would start out with Python's own
        resident size, which the kernel's peak keeps."""
        if not os.access("/usr/bin/time", os.X_OK):
            return
        with tempfile.NamedTemporaryFile(mode="r") as report:
            saved = self.argv
            self.argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", report.name] + saved
            try:
                self.run(cwd)
            finally:
                self.argv = saved
            self.peak = int(report.read().split()[-1])


def round_robin(tools, work, rounds):
    """Runs every tool once per round, in an order shuffled from round to
    round (the same shuffles on every call), a tool with fewer rounds of its
    own only in the first of them; the first tool, the reference of the
    ratios, runs in every round. A rotated order would always run the
    reference right after the last tool, a heavy peer whose exit slows the
    next run."""
    dirs = []
    for i, _ in enumerate(tools):
        d = os.path.join(work, f"out{i}")
        os.makedirs(d, exist_ok=True)
        dirs.append(d)
    for r in range(rounds + 1):  # round 0 only warms the page cache
        order = [i for i, tool in enumerate(tools) if tool.rounds is None or r <= tool.rounds]
        random.Random(r).shuffle(order)
        times = {}
        for i in order:
            times[i] = tools[i].run(dirs[i])
        if r == 0:
            continue
        for i, t in times.items():
            tools[i].times.append(t)
            tools[i].ratios.append(t / times[0])
    for i, tool in enumerate(tools):
        tool.measure_peak(dirs[i])
        shutil.rmtree(dirs[i])


def tga_header(width, height):
    return bytes([0, 0, 2] + [0] * 9) + width.to_bytes(2, "little") + height.to_bytes(2, "little") + bytes([16, 0x20])


def threaded_input_bytes(source_file):
    """The input bytes at and above which dorvex's default thread count is
    more than one, dithered and plain, read from the constants of
    `source_file` (src/run/thread_setting.cpp); None where they are not
    found there."""
    try:
        text = open(source_file).read()
    except OSError:
        return None
    found = []
    for name in ("kThreadedBatchBytes", "kThreadedPlainBatchBytes"):
        m = re.search(name + r" = (\d+)u? << (\d+);", text)
        if not m:
            return None
        found.append(int(m.group(1)) << int(m.group(2)))
    return {"dithered": found[0], "plain": found[1]}


def default_threads(input_bytes, mode, processors, thresholds):
    """The thread count dorvex's default resolves to on `processors`
    processors for input files of `input_bytes` in all; None if the
    thresholds are not known."""
    if thresholds is None:
        return None
    return processors if input_bytes >= thresholds[mode] else 1


def write_made_image(kind, path, width, height):
    """The kinds written here: flat grey, a smooth ramp without noise, random
    words."""
    with open(path, "wb") as f:
        f.write(tga_header(width, height))
        if kind == "flat":
            f.write((0x4210).to_bytes(2, "little") * (width * height))
        elif kind == "noise":
            f.write(random.Random(3).randbytes(2 * width * height))
        else:  # gradient: red across, green down, blue falling along both
            rows = []
            for y in range(height):
                fy = y / height
                row = bytearray()
                for x in range(width):
                    fx = x / width
                    r, g, b = (min(31, max(0, round(31 * v))) for v in
                               (0.13 + 0.65 * fx, 0.2 + 0.58 * fy, 0.77 - 0.26 * (fx + fy)))
                    row += (0x8000 | r << 10 | g << 5 | b).to_bytes(2, "little")
                rows.append(bytes(row))
            f.write(b"".join(rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release", help="build directory holding dorvex and make_tga")
    parser.add_argument("--rounds", type=int, default=0,
                        help="timed rounds of the peers per job (default: 21, 11, 5 by size, 5 for a batch)")
    parser.add_argument("--thread-rounds", type=int, default=21,
                        help="timed rounds of the dorvex tools per job, at least 21 and the peers' (default: 21)")
    parser.add_argument("--images", default="photo,smooth,flat,gradient,noise",
                        help="kinds of image: photo, smooth, flat, gradient, noise (empty: none)")
    parser.add_argument("--sizes", default="320x200,1920x1080,4096x4096", help="image sizes")
    parser.add_argument("--batches", default="200x320x200,2000x64x48,20x1920x1080",
                        help="batches of photo-like files, FILESxWIDTHxHEIGHT (empty: none)")
    parser.add_argument("--modes", default="dithered,plain", help="dithered, plain (-nd)")
    parser.add_argument("--outputs", default="fresh", choices=("fresh", "replace"),
                        help="fresh: empty output directory; replace: outputs already on disk")
    parser.add_argument("--peers", default="pillow,netpbm,magick", help="other converters to run")
    parser.add_argument("--other", default="", help="another dorvex program (an earlier build) to run beside")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    if args.thread_rounds < 21:
        parser.error("--thread-rounds: at least 21")

    build = os.path.abspath(args.build)
    dorvex = os.path.join(build, "dorvex")
    make_tga = os.path.join(build, "make_tga")
    for tool in (dorvex, make_tga):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool} not found: build first (cmake --workflow --preset test)")
    peers_wanted = set(args.peers.split(",")) if args.peers else set()
    have_pillow = os.path.exists("/usr/bin/python3") and subprocess.run(
        ["/usr/bin/python3", "-c", "import PIL"], capture_output=True).returncode == 0
    have_netpbm = all(shutil.which(t) for t in ("tgatoppm", "pnmremap", "ppmtopcx"))
    have_magick = os.access("/usr/bin/convert", os.X_OK)
    have_taskset = shutil.which("taskset") is not None and len(os.sched_getaffinity(0)) >= 2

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

        def tools_for(sources, pattern, plain, peers, peer_rounds):
            nd = ["-nd"] if plain else []
            tools = [Tool("dorvex" + (" -nd" if plain else ""), [dorvex, pattern] + nd, (1,)),
                     Tool("dorvex, 1 thread", [dorvex, pattern] + nd, (1,), {"DORVEX_THREADS": "1"}),
                     Tool("dorvex, 2 threads", [dorvex, pattern] + nd, (1,), {"DORVEX_THREADS": "2"})]
            if args.other:
                tools.append(Tool("other dorvex", [os.path.abspath(args.other), pattern] + nd, (1,)))
                tools.append(Tool("other dorvex, 1 thread", [os.path.abspath(args.other), pattern] + nd, (1,),
                                  {"DORVEX_THREADS": "1"}))
            if have_taskset:
                tools.append(Tool("dorvex, 2 cores", ["taskset", "-c", "0,1", dorvex, pattern] + nd, (1,)))
                tools.append(Tool("dorvex, 1 thread, 1 core", ["taskset", "-c", "0", dorvex, pattern] + nd, (1,),
                                  {"DORVEX_THREADS": "1"}))
            peers = peers & peers_wanted
            if have_pillow and "pillow" in peers:
                tools.append(Tool("Pillow", ["/usr/bin/python3", "-c", PILLOW_JOB, pal_raw,
                                             "none" if plain else "fs", "."] + sources))
            if have_netpbm and "netpbm" in peers:
                remap = "-nofs" if plain else "-fs -norandom"
                loop = " ; ".join(f"tgatoppm '{s}' | pnmremap {remap} -mapfile='{pal_ppm}' 2>/dev/null"
                                  f" | ppmtopcx -8bit > out{i}.pcx" for i, s in enumerate(sources))
                tools.append(Tool("netpbm", ["/bin/sh", "-c", loop]))
            if have_magick and "magick" in peers and not plain and len(sources) == 1:
                tools.append(Tool("ImageMagick", ["/usr/bin/convert", sources[0], "-dither", "FloydSteinberg",
                                                  "-remap", pal_ppm, "PCX:out.pcx"]))
            for tool in tools:
                tool.replace = args.outputs == "replace"
                if not tool.name.startswith(("dorvex", "other dorvex")):
                    tool.rounds = peer_rounds
            return tools

        modes = args.modes.split(",")
        jobs = []  # (image, size, mode, pixels, input bytes, tools)
        for kind in filter(None, args.images.split(",")):
            for width, height in (tuple(int(v) for v in s.split("x")) for s in args.sizes.split(",")):
                src = os.path.join(work, f"{kind}{width}x{height}.tga")
                if kind in ("flat", "gradient", "noise"):
                    write_made_image(kind, src, width, height)
                else:
                    extra = ["--noise", "2"] if kind == "photo" else []
                    subprocess.run([make_tga, src, str(width), str(height), "--seed", "3"] + extra, check=True)
                rounds = args.rounds or (21 if width * height < 1e6 else 11 if width * height < 1e7 else 5)
                input_bytes = os.path.getsize(src)
                peers = {"pillow", "netpbm", "magick"} if kind == "photo" else {"pillow"}
                for plain in (False, True):
                    if ("plain" if plain else "dithered") not in modes:
                        continue
                    jobs.append((kind, f"{width}x{height}", "plain" if plain else "dithered", width * height,
                                 input_bytes, tools_for([src], src, plain, peers, rounds)))
        for batch in filter(None, args.batches.split(",")):
            files, width, height = (int(v) for v in batch.split("x"))
            batch_dir = os.path.join(work, f"batch{files}x{width}x{height}")
            os.makedirs(batch_dir)
            sources = []
            for i in range(files):
                src = os.path.join(batch_dir, f"b{i:04}.tga")
                subprocess.run([make_tga, src, str(width), str(height), "--seed", str(3 + 2 * i), "--noise", "2"],
                               check=True)
                sources.append(src)
            for plain in (False, True):
                if ("plain" if plain else "dithered") not in modes:
                    continue
                jobs.append(("photo", f"{files} x {width}x{height}", "plain" if plain else "dithered",
                             files * width * height, sum(os.path.getsize(s) for s in sources),
                             tools_for(sources, os.path.join(batch_dir, "*.tga"), plain, {"pillow", "netpbm"},
                                       args.rounds or 5)))

        def gain_row(kind, size, mode, tools, slow_name, fast_name, threads):
            slow = [t for t in tools if t.name == slow_name]
            fast = [t for t in tools if t.name.startswith(fast_name)]
            if not slow or not fast:
                return None
            gains = [a / b for a, b in zip(slow[0].times, fast[0].times)]
            path = "?" if threads is None else "1, same path" if threads == 1 else str(threads)
            low, median, high = statistics.quantiles(gains, n=4, method="inclusive")
            return (f"| {kind} | {size} | {mode} | {path} | {len(gains)} | {median:.2f}"
                    f" | {low:.2f}-{high:.2f} | {min(gains):.2f} | {max(gains):.2f} |")

        thresholds = threaded_input_bytes(
            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "run", "thread_setting.cpp"))
        if thresholds is None:
            print("The thresholds of the default thread count were not found: the default column says ?.")

        default_rows, two_core_rows = [], []
        print(f"Outputs: {args.outputs}; {len(os.sched_getaffinity(0))} processors.")
        print()
        print("| image | size | mode | tool | rounds | median | MP/s | peak RSS | time / dorvex | lowest | highest |")
        print("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|")
        for kind, size, mode, pixels, input_bytes, tools in jobs:
            round_robin(tools, work, max([args.thread_rounds] + [t.rounds for t in tools if t.rounds]))
            for tool in tools:
                median = statistics.median(tool.times)
                rss = "n/a" if tool.peak is None else f"{tool.peak / 1024:.1f} MiB"
                print(f"| {kind} | {size} | {mode} | {tool.name} | {len(tool.times)} | {median * 1000:.1f} ms"
                      f" | {pixels / 1e6 / median:.1f} | {rss} | {statistics.median(tool.ratios):.2f}"
                      f" | {min(tool.ratios):.2f} | {max(tool.ratios):.2f} |", flush=True)
            # The default's path as seen (it also samples a lone file's pixels),
            # else as the size rule gives it.
            probe = os.path.join(work, "probe")
            os.makedirs(probe, exist_ok=True)
            threaded = tools[0].starts_threads(probe) if len(os.sched_getaffinity(0)) >= 2 else None

            def path(processors):
                if threaded is None:
                    return default_threads(input_bytes, mode, processors, thresholds)
                return processors if threaded else 1

            row = gain_row(kind, size, mode, tools, "dorvex, 1 thread", "dorvex", path(len(os.sched_getaffinity(0))))
            if row:
                default_rows.append(row)
            row = gain_row(kind, size, mode, tools, "dorvex, 1 thread, 1 core", "dorvex, 2 cores", path(2))
            if row:
                two_core_rows.append(row)
        print()
        print("The default thread count against `DORVEX_THREADS=1` (time with one thread divided by that at the"
              " default, per round; above 1: the default is faster):")
        print()
        print("| image | size | mode | default | rounds | speed | middle half | lowest | highest |")
        print("|---|---|---|---|---:|---:|---:|---:|---:|")
        for row in default_rows:
            print(row)
        if two_core_rows:
            print()
            print("Two cores against one thread on one core (time of `DORVEX_THREADS=1 taskset -c 0` divided by"
                  " that of `taskset -c 0,1`, per round):")
            print()
            print("| image | size | mode | default | rounds | speed-up | middle half | lowest | highest |")
            print("|---|---|---|---|---:|---:|---:|---:|---:|")
            for row in two_core_rows:
                print(row)
        if default_rows or two_core_rows:
            print()
            print("default: the thread count the default resolves to; \"same path\": one thread, so both sides run"
                  " the one-thread path and the ratio is noise alone. middle half: the quartiles of the ratios.")
    finally:
        if args.keep:
            print(f"scratch kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
