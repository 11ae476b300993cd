"""Times two or more builds of lumacut-batch side by side on small jobs,
to tell whether a mechanism of the scheduler is worth its code: 100,000
cuts of 8 x 8 bitmaps, to /dev/null and to new profiles in one folder, on
one thread and on many. Rounds alternate the builds' order, so a ratio is of
runs close in time on a shared machine; peak resident memory is by
bench_peak, the median of the rounds.

    ab.py DATA_DIR NAME=BUILD_DIR... [--rounds=N] [--runs=N] [--jobs=N] [--threads=1,15]

Each BUILD_DIR holds a lumacut-batch and the benchmark's make_bitmap and
bench_peak (bench/run.sh's build does). Prints a Markdown table of each
build's median time and peak, and its ratio to the first build's.
"""
import json
import os
import subprocess
import sys
import tempfile


def option(name, default):
    return next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--" + name + "=")), default)


DATA = os.path.abspath(sys.argv[1])
BUILDS = [a.split("=", 1) for a in sys.argv[2:] if not a.startswith("--")]
ROUNDS = int(option("rounds", "3"))
RUNS = int(option("runs", "5"))
JOBS = int(option("jobs", "100000"))
THREADS = [int(t) for t in option("threads", "1,15").split(",")]
FIRST = os.path.abspath(BUILDS[0][1])


def lists():
    os.makedirs(os.path.join(DATA, "ab"), exist_ok=True)
    bitmaps = []
    for i in range(300):
        path = os.path.join(DATA, "ab", "%03d.bmp" % i)
        if not os.path.exists(path):
            subprocess.run([os.path.join(FIRST, "make_bitmap"), path, "8", "8"], check=True)
        bitmaps.append(path)
    outs = os.path.join(DATA, "ab-out")
    made = {}
    for kind, profile in (("/dev/null", lambda i: "/dev/null"), ("new profiles", lambda i: "%s/%d.csv" % (outs, i))):
        jobs = os.path.join(DATA, "ab-" + ("null" if kind == "/dev/null" else "new"))
        with open(jobs, "w") as f:
            for i in range(JOBS):
                f.write("%s\t%s\tx\t%d\n" % (bitmaps[i % len(bitmaps)], profile(i), i % 8))
        made[kind] = jobs
    return made, "sh -c 'rm -rf %s && mkdir %s'" % (outs, outs)


def command(build, jobs, threads):
    batch = os.path.join(os.path.abspath(build), "lumacut-batch")
    return "sh -c 'cat %s | %s -q -j %d'" % (jobs, batch, threads)


def medians(commands, fresh):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["hyperfine", "-N", "--warmup", "0", "--min-runs", str(RUNS), "--max-runs", str(RUNS),
                        "--style", "none", "--output", "pipe", "--prepare", fresh, "--export-json", out.name] +
                       commands, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return [r["median"] for r in json.load(open(out.name))["results"]]


def peak_kib(build, jobs, threads, fresh):
    subprocess.run(fresh, shell=True, check=True)
    run = subprocess.run([os.path.join(os.path.abspath(build), "bench_peak"), "sh", "-c",
                          "cat %s | %s -q -j %d" % (jobs, os.path.join(os.path.abspath(build), "lumacut-batch"),
                                                   threads)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(run.stderr.strip().splitlines()[-1])


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    made, fresh = lists()
    print("| case | build | median s | ÷ %s | peak KiB | ÷ %s | time ratios by round |" % (BUILDS[0][0], BUILDS[0][0]))
    print("|---|---|---|---|---|---|---|")
    for kind, jobs in made.items():
        for threads in THREADS:
            times = {name: [] for name, _ in BUILDS}
            peaks = {name: [] for name, _ in BUILDS}
            for round_ in range(ROUNDS):
                order = BUILDS if round_ % 2 == 0 else BUILDS[::-1]
                for (name, _), t in zip(order, medians([command(b, jobs, threads) for _, b in order], fresh)):
                    times[name].append(t)
                for name, build in order:
                    peaks[name].append(peak_kib(build, jobs, threads, fresh))
            first = BUILDS[0][0]
            for name, _ in BUILDS:
                ratios = ", ".join("%.3f" % (t / f) for t, f in zip(times[name], times[first]))
                print("| %s -j %d | %s | %.3f | %.3f | %d | %.3f | %s |" % (
                    kind, threads, name, median(times[name]), median(times[name]) / median(times[first]),
                    median(peaks[name]), median(peaks[name]) / median(peaks[first]), ratios))
            sys.stdout.flush()


main()
