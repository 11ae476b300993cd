"""Times lumacut and lumacut-batch against the floors of what a cut can cost
and against OpenCV and Pillow, on bitmaps it makes itself, and prints
Markdown tables. Every ratio is of figures measured side by side in this
run; absolute times drift on a shared machine.

    run.py BUILD_DIR [--quick] [--only=big,cold,small,many,million,batch] [--rounds=N] [--cores=0-3]
                                   (bench/run.sh builds and calls this)

What each figure includes is said under its table.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
QUICK = "--quick" in sys.argv
ONLY = next((a.split("=", 1)[1].split(",") for a in sys.argv if a.startswith("--only=")), None)
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(BUILD, "bench-data")
PEER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
LUMACUT = os.path.join(BUILD, "lumacut")
BATCH = os.path.join(BUILD, "lumacut-batch")
TOUCH = os.path.join(BUILD, "bench_touch")
CACHE = os.path.join(BUILD, "bench_cache")
EMPTY = os.path.join(BUILD, "bench_empty")
PEAK = os.path.join(BUILD, "bench_peak")
FLOOR = os.path.join(BUILD, "bench_floor")
RUNS = 5 if QUICK else 15
COLD_RUNS = 10 if QUICK else 20
ROUNDS = next((int(a.split("=", 1)[1]) for a in sys.argv if a.startswith("--rounds=")), 1)
CORES = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--cores=")), None)


def ms(seconds):
    return "%.2f" % (seconds * 1000)


def peers():
    found = []
    for peer, module in (("opencv", "cv2"), ("pillow", "PIL")):
        if subprocess.run([PEER_PYTHON, "-c", "import numpy, " + module], capture_output=True).returncode == 0:
            found.append(peer)
    return found


def make_bitmap(name, width, height):
    path = os.path.join(DATA, name)
    if not os.path.exists(path):
        subprocess.run([os.path.join(BUILD, "make_bitmap"), path, str(width), str(height)], check=True)
    return path


def medians(commands, prepare=None, setup=None, runs=RUNS, output="null"):
    """Median wall time of each command, by hyperfine, in one call: each
    command's runs follow the one before's, so a ratio between them holds
    only as far as the machine stays as it was (quote ratios of runs close
    in time; interleave rounds where the host is noisy)."""
    args = ["hyperfine", "-N", "--warmup", "0" if prepare else "3", "--min-runs", str(runs), "--style", "none",
            "--output", output]
    if prepare:
        args += ["--prepare", prepare]
    if setup:
        args += ["--setup", setup]
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(args + ["--export-json", out.name] + [" ".join(c) for c in commands],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return [r["median"] for r in json.load(open(out.name))["results"]]


def peak_kib(command, stdin=None):
    run = subprocess.run([PEAK] + command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
    return int(run.stderr.strip().splitlines()[-1])


def heap_kib(command):
    """Peak heap by valgrind's massif (heap plus its overhead), or None."""
    if not shutil.which("valgrind"):
        return None
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["valgrind", "--tool=massif", "--massif-out-file=" + out.name] + command,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        values = [int(l.split("=")[1]) for l in open(out.name) if l.startswith(("mem_heap_B", "mem_heap_extra_B"))]
        return max(a + b for a, b in zip(values[0::2], values[1::2])) / 1024


def table(head, rows):
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


# ---- 1. the 144 MB bitmap in each cache state ----

def ratio_cell(values):
    """The median of a list of ratios, with their spread when there are several."""
    values = sorted(values)
    median = values[len(values) // 2]
    return "%.2f" % median if len(values) == 1 else "%.2f (%.2f-%.2f)" % (median, values[0], values[-1])


def wall(command):
    """One run's wall time, its output thrown away."""
    start = time.perf_counter()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def cold_pairs(path, out, axis, n, runs):
    """lumacut and the map floor taking turns, the file evicted before
    each run: the ratio of every pair. A cold cut's cost can be bimodal
    (the disk delivering the rows ahead or one at a time), which a median
    of a few runs hides."""
    evict = [CACHE, "evict", path]
    pairs = []
    for _ in range(runs):
        subprocess.run(evict, check=True)
        if os.path.exists(out):
            os.remove(out)
        tool = wall([LUMACUT, path, out, axis, n])
        subprocess.run(evict, check=True)
        floor = wall([TOUCH, "map", path, axis, n])
        pairs.append((tool, floor))
    return pairs


def pairs_cell(pairs):
    """The median ratio of the pairs and the worst."""
    ratios = sorted(tool / floor for tool, floor in pairs)
    return "%.2f, worst %.2f" % (ratios[len(ratios) // 2], ratios[-1])


def big_bitmap(found, cold_only=False):
    path = make_bitmap("8000x6000.bmp", 8000, 6000)
    copy = path + ".copy"
    if not os.path.exists(copy):
        shutil.copyfile(path, copy)
    out = os.path.join(DATA, "big.csv")
    # Each run writes a new profile, as the floors write none and replacing
    # a file costs ext4's flush. Each state is named by what was done to the
    # file's pages just before the timed runs.
    fresh = "rm -f " + out
    evict = "%s evict %s" % (CACHE, path)
    states = [
        ("evicted, then read once by cat", "sh -c '%s && cat %s >/dev/null'" % (evict, path), fresh),
        ("evicted, then faulted in by a map of the column",
         "sh -c '%s && %s map %s x 4000'" % (evict, TOUCH, path), fresh),
        ("just written by another program (dd of a copy)",
         "dd if=%s of=%s bs=1M conv=notrunc status=none" % (copy, path), fresh),
        ("evicted before every run (cold)", None, "sh -c '%s && rm -f %s'" % (evict, out)),
    ]
    cuts = [("x", "4000", state) for state in states] + [("y", "3000", states[0])]
    if cold_only:
        cuts = [("x", "4000", states[3])]
    ratios = {}
    times = {}
    pairs = []
    for round_ in range(ROUNDS):
        for axis, n, (state, setup, prepare) in cuts:
            key = (axis, n, state)
            if setup is None:
                # Every pair counts: the median of a few would hide a cost
                # that is sometimes that of the disk a row at a time.
                these = cold_pairs(path, out, axis, n, COLD_RUNS)
                pairs += these
                floor_pread = medians([[TOUCH, "pread", path, axis, n]], prepare=prepare, runs=3)[0]
                tool, floor_map = (sorted(t)[len(t) // 2] for t in zip(*these))
            else:
                commands = [[LUMACUT, path, out, axis, n], [TOUCH, "map", path, axis, n],
                            [TOUCH, "pread", path, axis, n]]
                tool, floor_map, floor_pread = medians(commands, prepare=prepare, setup=setup)
            ratios.setdefault(key, []).append(tool / min(floor_map, floor_pread))
            times.setdefault(key, []).append((tool, floor_map, floor_pread))
    rows = []
    for axis, n, (state, setup, prepare) in cuts:
        key = (axis, n, state)
        tool, floor_map, floor_pread = sorted(times[key])[len(times[key]) // 2]
        ratio = pairs_cell(pairs) if setup is None else ratio_cell(ratios[key])
        row = ["%s %s" % (axis, n), state, ms(tool), ms(floor_map), ms(floor_pread), ratio]
        for peer in found:
            if setup is None or axis == "y":
                row += ["-", "-"]
                continue
            subprocess.run([LUMACUT, path, out, axis, n], stdout=subprocess.DEVNULL, check=True)
            t = medians([[PEER_PYTHON, os.path.join(HERE, "peers.py"), peer, path, out + "." + peer, axis, n]],
                        setup=setup, runs=3)[0]
            same = open(out, "rb").read() == open(out + "." + peer, "rb").read()
            row += [ms(t), "%.0f" % (t / tool) + ("" if same else " (differs!)")]
        rows.append(row)
    head = ["cut", "page cache", "lumacut ms", "map floor ms", "pread floor ms", "× lower floor"]
    for peer in found:
        head += [peer + " process ms", peer + " ÷ lumacut"]
    print("### 8000 x 6000 (144 MB)\n")
    table(head, rows)
    print("*Cold*: %d pairs, each the file evicted, lumacut timed, the file evicted again, `bench_touch map`"
          " timed; its ratio is the median of the pairs' ratios and the worst (the floors' times are medians,"
          " the pread floor's of 3 runs). Every pair's ratio, in order: %s.\n"
          % (len(pairs), " ".join("%.2f" % (t / f) for t, f in pairs)))
    if cold_only:
        return
    heap = heap_kib([os.path.join(BUILD, "bench_lumacut_shared"), path, out, "x", "4000"])
    print("*× lower floor* is lumacut's time over the lower of the two floors in the same state%s. lumacut"
          " writes a new profile file each run. *map floor*: `bench_touch map` maps the file and touches only the"
          " line's bytes; *pread floor*: one 3-byte `pread` per pixel; neither checks, weighs or writes anything."
          " Evicting is `fsync` then `posix_fadvise(POSIX_FADV_DONTNEED)`. The peers' times are whole processes"
          " (Python's start-up, decoding the whole picture, the same binary64 arithmetic); their profiles are"
          " compared byte for byte with lumacut's. Heap of the column cut: %s KiB (massif, on a build against"
          " the shared libraries).\n" % (
              ", the median of %d rounds (lowest-highest)" % ROUNDS if ROUNDS > 1 else "",
              "-" if heap is None else "%.0f" % heap))


# ---- 2. start-up on a small bitmap ----

def small_bitmap():
    path = make_bitmap("640x480.bmp", 640, 480)
    new = os.path.join(DATA, "new.csv")
    existing = os.path.join(DATA, "existing.csv")
    open(existing, "w").close()
    rows = []
    for axis, n in (("x", "320"), ("y", "240")):
        empty, to_new = medians([[EMPTY], [LUMACUT, path, new, axis, n]], prepare="rm -f " + new, runs=100)
        empty2, to_existing = medians([[EMPTY], [LUMACUT, path, existing, axis, n]], runs=100)
        rows.append(["%s %s" % (axis, n), ms(empty), ms(to_new), "%.2f" % (to_new / empty), ms(to_existing),
                     "%.2f" % (to_existing / empty2)])
    print("### 640 x 480, start-up\n")
    table(["cut", "empty static process ms", "new profile ms", "× empty", "existing profile ms", "× empty"], rows)
    print("*empty static process*: `bench_empty`, a `main` that returns at once, linked like lumacut. Replacing"
          " an existing profile on ext4 includes the flush ext4 makes on a rename over a file.\n")


# ---- 3. many files: in-process peers and lumacut-batch ----

def many_files(found):
    os.makedirs(os.path.join(DATA, "many"), exist_ok=True)
    files = [make_bitmap("many/%03d.bmp" % i, 640, 480) for i in range(300)]
    outs = os.path.join(DATA, "many-out")
    threads = len(os.sched_getaffinity(0))
    rows = []
    for axis, n in (("x", "320"), ("y", "240")):
        jobs = os.path.join(DATA, "jobs-" + axis)
        with open(jobs, "w") as f:
            for i, path in enumerate(files):
                f.write("%s\t%s/%d.csv\t%s\t%s\n" % (path, outs, i, axis, n))
        fresh = "sh -c 'rm -rf %s && mkdir %s'" % (outs, outs)
        one = medians([[LUMACUT, files[0], outs + "/0.csv", axis, n]], prepare=fresh, runs=50)[0]
        batch1, batch8, batchn = medians([[BATCH, "-j", "1", jobs], [BATCH, "-j", "8", jobs],
                                          [BATCH, "-j", str(threads), jobs]], prepare=fresh)
        replace1 = medians([[BATCH, "-j", "1", jobs]], setup=BATCH + " -j 1 " + jobs)[0]
        row = ["%s %s" % (axis, n), ms(one), ms(batch1 / len(files)), ms(batch8 / len(files)),
               "%.1f" % (batch1 / batch8), ms(batchn / len(files)), "%.1f" % (batch1 / batchn),
               ms(replace1 / len(files))]
        for peer in found:
            subprocess.run(["rm", "-rf", outs])
            os.mkdir(outs)
            # OpenBLAS settings meant for old numpy builds slow a current one down.
            env = {k: v for k, v in os.environ.items() if not k.startswith("OPENBLAS_")}
            loop = float(subprocess.run([PEER_PYTHON, os.path.join(HERE, "peer_loop.py"), peer, axis, n, outs] + files,
                                        capture_output=True, text=True, check=True, env=env).stdout)
            row += [ms(loop), "%.2f" % (batch1 / len(files) / loop)]
        rows.append(row)
    head = ["cut", "lumacut process ms", "batch -j 1 ms/file", "-j 8 ms/file", "-j 1 ÷ -j 8",
            "-j %d ms/file" % threads, "-j 1 ÷ -j %d" % threads, "-j 1 replacing ms/file"]
    for peer in found:
        head += [peer + " loop ms/file", "batch -j 1 ÷ " + peer]
    print("### 300 files of 640 x 480, warm, new profiles\n")
    table(head, rows)
    print("*lumacut process*: one run, start-up included. *batch*: one `lumacut-batch` over the 300 jobs,"
          " divided by 300. *replacing*: the same with every profile already there (ext4 flushes each"
          " replaced file). The peers' loops run in one warm Python process; start-up and imports are not"
          " counted.\n")


# ---- 4. a million jobs in constant memory ----

def million_jobs():
    tiny = make_bitmap("2x2.bmp", 2, 2)
    outs = os.path.join(DATA, "tiny-out")
    os.makedirs(outs, exist_ok=True)
    rows = []
    for count in ((10000, 100000) if QUICK else (10000, 100000, 1000000)):
        generator = subprocess.Popen(
            [PEER_PYTHON, "-c", "import sys\nfor i in range(%d): sys.stdout.write('%s\\t%s/%%d.csv\\tz\\t0\\n' %% (i %% 1000))"
             % (count, tiny, outs)], stdout=subprocess.PIPE)
        start = time.perf_counter()
        peak = peak_kib([BATCH], stdin=generator.stdout)
        elapsed = time.perf_counter() - start
        generator.wait()
        rows.append(["{:,}".format(count), "%.1f" % (peak / 1024), "%.1f" % elapsed])
    print("### Job lists from a pipe\n")
    table(["jobs", "peak MiB", "s"], rows)
    print("2 x 2 bitmaps, no cut (axis z: an empty profile each), 1,000 profile names in turn, the list"
          " generated on the fly into standard input.\n")


# ---- 5. small jobs against their floor, on one core and on every core ----

def syscalls_per_job(command, jobs, count, prepare):
    """System calls per job by strace -c -f, or None without strace."""
    if not shutil.which("strace"):
        return None
    subprocess.run(prepare, shell=True, check=True)
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["sh", "-c", "strace -c -f -o %s %s < %s" % (out.name, command, jobs)],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        total = [l.split() for l in open(out.name) if l.rstrip().endswith("total")]
        return int(total[0][3]) / count if total else None


def small_jobs():
    os.makedirs(os.path.join(DATA, "smalljobs"), exist_ok=True)
    files = [make_bitmap("smalljobs/%03d.bmp" % i, 8, 6) for i in range(300)]
    outs = os.path.join(DATA, "smalljobs-out")
    threads = len(os.sched_getaffinity(0))
    count = 20000 if QUICK else 100000
    fresh = "sh -c 'rm -rf %s && mkdir %s'" % (outs, outs)
    rows, calls = [], []
    for kind, profile in (("/dev/null", lambda i: "/dev/null"), ("new, one folder", lambda i: "%s/%d.csv" % (outs, i))):
        jobs = os.path.join(DATA, "smalljobs-" + ("null" if kind == "/dev/null" else "new"))
        with open(jobs, "w") as f:
            for i in range(count):
                f.write("%s\t%s\tx\t%d\n" % (files[i % len(files)], profile(i), i % 8))
        batch = lambda j: ["sh", "-c", "'cat %s | %s -q -j %d'" % (jobs, BATCH, j)]
        floor = lambda j, extra="": ["sh", "-c", "'%s %d%s < %s'" % (FLOOR, j, extra, jobs)]
        # Standard output a pipe: where it is /dev/null too, a profile to
        # /dev/null is written to standard output's own stream, unopened.
        b1, bn, f1, fn, l1 = medians([batch(1), batch(threads), floor(1), floor(threads), floor(1, " --looks")],
                                     prepare=fresh, runs=3 if QUICK else 5, output="pipe")
        us = lambda t: "%.1f" % (t / count * 1e6)
        rows.append([kind, us(b1), us(f1), "%.2f" % (b1 / f1), us(l1), "%.2f" % (b1 / l1), us(bn), us(fn),
                     "%.1f" % (b1 / bn), "%.1f" % (f1 / fn), "%.2f" % ((f1 / fn) / (b1 / bn))])
        few = os.path.join(DATA, "smalljobs-few")
        with open(jobs) as f, open(few, "w") as g:
            g.writelines(f.readlines()[:10000])
        # Each count in a fresh folder: a second run would replace the
        # profiles the first one made.
        per = [syscalls_per_job(command, few, 10000, fresh[7:-1])
               for command in ["%s -q -j %d" % (BATCH, j) for j in (1, threads)] +
               ["%s %d" % (FLOOR, j) for j in (1, threads)]]
        if per[0] is not None:
            calls.append([kind] + ["%.1f" % p for p in per])
    print("### %s small jobs, one core and %d\n" % ("{:,}".format(count), threads))
    table(["profile", "batch -j 1 µs/job", "floor 1 thread µs/job", "batch ÷ floor", "floor with the looks µs/job",
           "batch ÷ floor with the looks", "batch -j %d µs/job" % threads,
           "floor %d threads µs/job" % threads, "batch gain", "floor gain", "floor gain ÷ batch gain"], rows)
    print("300 bitmaps of 8 x 6 in turn, the list from a pipe (`cat jobs | lumacut-batch -q`). *floor*:"
          " `bench_floor`, which per job opens the bitmap, reads it, and creates the profile with"
          " open(O_CREAT|O_TRUNC), write and close, its threads taking jobs from one atomic counter."
          " *floor with the looks*: `bench_floor 1 --looks`, the same with the three looks a job of the batch"
          " makes beyond the work (the bitmap's fstat, the profile name's lstat before its open, the opened"
          " profile's fstat).\n")
    if calls:
        table(["profile", "batch -j 1 calls/job", "batch -j %d" % threads, "floor 1 thread", "floor %d" % threads],
              calls)
        print("System calls per job by `strace -c -f` over 10,000 of the jobs.\n")


def cores(text):
    """A CPU list as taskset takes it: 0-3,8."""
    found = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        found.update(range(int(low), int(high or low) + 1))
    return found


def main():
    # Pinned to the cores it is given (by default, those it may run on), so
    # that the runs it compares share one set of caches and clocks.
    if CORES:
        os.sched_setaffinity(0, cores(CORES))
    if not shutil.which("hyperfine"):
        sys.exit("run.py needs hyperfine (Debian package hyperfine)")
    os.makedirs(DATA, exist_ok=True)
    found = peers()
    print("Machine: %d CPUs usable (%s); peers: %s.\n" % (len(os.sched_getaffinity(0)),
                                                       ",".join(map(str, sorted(os.sched_getaffinity(0)))),
                                                       ", ".join(found) or
                                                  "none (python3-opencv, python3-pil missing)"))
    # "cold" is the big table's cold row alone.
    for name, section in (("big", lambda: big_bitmap(found)), ("cold", lambda: big_bitmap(found, cold_only=True)),
                          ("small", small_bitmap),
                          ("many", lambda: many_files(found)), ("million", million_jobs), ("batch", small_jobs)):
        if ONLY is None or name in ONLY:
            section()


main()
