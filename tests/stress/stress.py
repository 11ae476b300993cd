#!/usr/bin/env python3
"""Stress runs of lumacut and lumacut-batch: stop signals at random moments,
a file system without unnamed temporary files, deep folders, many threads,
bitmaps truncated while they are cut, and profiles written in place (a
second hard link) stopped by a signal or by job control. Run it through
run.sh, which pins it (and so every run it starts) to the cores it is given.

Every round ends with the run reaped before anything is looked at; no run is
ever killed with SIGKILL except one that has not ended a minute after its
signal, and such a round counts as an unexpected end, never as a file left.
"""
import argparse
import mmap
import os
import random
import resource
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

STOP_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM,
                signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF, signal.SIGUSR1, signal.SIGUSR2]
BATCH_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1]
# Held while a profile is written in place: the run stops only once the
# profile is whole again, old or new.
JOB_STOPS = [signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU]

# The read error as files and pipes receive it (Shift_JIS), written out again
# as tests/support/expected_messages.hpp has it.
READ_ERROR = (b"\x83\x74\x83\x40\x83\x43\x83\x8b\x93\xc7\x82\xdd\x8d\x9e\x82\xdd"
              b"\x82\xcc\x83\x47\x83\x89\x81\x5b\n")

TEMP_PREFIX = ".lumacut-"
HANG_SECONDS = 60


def signame(sig):
    return signal.Signals(sig).name


# ---- bitmaps and the profiles they must give ----

class Bitmap:
    """A bottom-up 24-bit bitmap of random pixels, written by this script."""

    def __init__(self, path, width, height, seed):
        self.path, self.width, self.height = path, width, height
        self.stride = (3 * width + 3) // 4 * 4
        self.pixels = random.Random(seed).randbytes(self.stride * height)
        size = 54 + len(self.pixels)
        head = b"BM" + struct.pack("<IHHI", size, 0, 0, 54)
        head += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(self.pixels), 2835, 2835, 0, 0)
        self.bytes = head + self.pixels
        with open(path, "wb") as f:
            f.write(self.bytes)

    def offset(self, x, y):
        """File offset of the pixel in column x, row y counted from the top."""
        return 54 + (self.height - 1 - y) * self.stride + 3 * x

    def profile(self, axis, index):
        if axis == "x":
            spots = [self.offset(index, y) for y in range(self.height)]
        else:
            spots = [self.offset(x, index) for x in range(self.width)]
        return b"".join(b"%d \r\n" % gray(self.bytes[o], self.bytes[o + 1], self.bytes[o + 2]) for o in spots)

    def column_end(self, x):
        """One past the last byte a column cut reads (the top row's pixel)."""
        return self.offset(x, 0) + 3


def gray(b, g, r):
    # binary64, in the tool's order, truncated
    s = b * 0.114
    s = s + g * 0.587
    s = s + r * 0.299
    return int(s)


def old_text(tag):
    """An old profile: distinct from any new one, of another length."""
    return b"".join(b"%d \r\n" % ((i * 7 + len(tag)) % 256) for i in range(1500)) + b"old " + tag.encode() + b" \r\n"


class Profile:
    """A profile path, what it holds before a run (None: no file) and what
    a complete run writes."""

    def __init__(self, path, old, new):
        self.path, self.old, self.new = path, old, new
        self.state = "unknown"

    def reset(self):
        if self.old is None:
            if self.state != "missing":
                try:
                    os.unlink(self.path)
                except FileNotFoundError:
                    pass
        elif self.state != "old":
            with open(self.path, "wb") as f:
                f.write(self.old)
        self.state = "missing" if self.old is None else "old"

    def look(self):
        """'old', 'new', 'missing' or 'wrong', with the bytes when wrong."""
        try:
            with open(self.path, "rb") as f:
                now = f.read()
        except FileNotFoundError:
            self.state = "missing"
            return "missing", None
        if now == self.new:
            self.state = "new"
        elif self.old is not None and now == self.old:
            self.state = "old"
        else:
            self.state = "wrong"
            return "wrong", now
        return self.state, None


class LinkedProfile(Profile):
    """A profile with a second hard link in a folder no leftover is looked
    for in: a rename would part the two names, so it is written in place.
    Each reset gives it the next of `olds`, an old profile shorter than the
    new one, then one longer, so that both the growing write and the cut at
    the end are met by the stops."""

    def __init__(self, path, olds, new, link):
        super().__init__(path, olds[0], new)
        self.olds, self.link, self.turn = olds, link, 0

    def reset(self):
        old = self.olds[self.turn % len(self.olds)]
        self.turn += 1
        if old is not self.old:
            self.old, self.state = old, "unknown"
        super().reset()
        try:
            joined = os.path.samefile(self.path, self.link)
        except FileNotFoundError:
            joined = False
        if not joined:  # a run parted them: the finding is noted, the next round starts whole
            if os.path.lexists(self.link):
                os.unlink(self.link)
            os.link(self.path, self.link)

    def link_says(self):
        """None when the second link is the profile's own file, else what
        is wrong with it."""
        try:
            if not os.path.samefile(self.path, self.link):
                with open(self.link, "rb") as f:
                    there = f.read()
                return "another file than the profile (%s)" % describe(there, self)
        except FileNotFoundError:
            return "missing, or the profile is"
        with open(self.link, "rb") as f:
            there = f.read()
        with open(self.path, "rb") as f:
            here = f.read()
        return None if there == here else "%d bytes where the profile has %d" % (len(there), len(here))


def long_old(tag, new):
    """An old profile longer than `new` by about a MiB, sharing no start
    with it: a write over it that is not cut at the end shows its tail."""
    one = old_text(tag)
    return one * ((len(new) + (1 << 20)) // len(one) + 1)


def describe(now, p):
    def common(a, b):
        n = min(len(a), len(b))
        i = 0
        while i < n and a[i] == b[i]:
            i += 1
        return i
    text = "%d bytes (new %d, old %s)" % (len(now), len(p.new), "none" if p.old is None else len(p.old))
    text += ", first difference from new at byte %d" % common(now, p.new)
    if p.old is not None:
        text += ", from old at byte %d" % common(now, p.old)
    return text


# ---- counts ----

class Tally:
    def __init__(self, number, name):
        self.number, self.name = number, name
        self.rounds = self.deaths = self.clean = self.read_errors = self.early = self.cut = 0
        self.caught = self.stopped = None
        self.temps = self.wrong = self.unexpected = 0
        self.by_signal = {}
        self.notes = []
        self.seconds = 0.0

    def note(self, text):
        self.notes.append(text)
        print("  FINDING [%s %s] %s" % (self.number, self.name, text), flush=True)


class Stress:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = args.work
        self.findings = os.path.join(self.work, "findings")
        os.makedirs(self.findings, exist_ok=True)
        self.scratch = os.path.join(self.work, "cwd")  # where runs start, away from every profile
        os.makedirs(self.scratch, exist_ok=True)
        self.lumacut = os.path.join(args.build, "lumacut")
        self.batch = os.path.join(args.build, "lumacut-batch")
        self.tallies = []
        self.skipped = []
        self.log = open(os.path.join(self.work, "rounds.tsv"), "w")
        self.log.write("scenario\tround\tsignal\tdelay_ms\tend\tresult\n")
        self.saved = 0
        self.mounts = []

    # ---- running ----

    def spawn(self, argv, stdout, **more):
        with open(os.path.join(self.work, "stderr.txt"), "wb") as err:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=err, cwd=self.scratch,
                                    **more)

    def out_file(self):
        return open(os.path.join(self.work, "stdout.txt"), "w+b")

    def reap(self, proc, t, sig, delay):
        """Waits for the run. None when it hung (then it is killed and the
        round says so)."""
        try:
            return proc.wait(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            t.unexpected += 1
            t.note("run did not end within %d s of %s sent after %.2f ms; killed" % (HANG_SECONDS, sig, delay))
            return None

    def clean_time(self, argv, times=5):
        """Median wall time of runs with nothing in their way."""
        took = []
        for _ in range(times):
            start = time.perf_counter()
            rc = subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, cwd=self.scratch)
            took.append(time.perf_counter() - start)
            if rc != 0:
                raise SetupError("%s ended with %d on a clean run" % (" ".join(argv), rc))
        return statistics.median(took)

    def leftovers(self, folders, profiles, t, what, hung):
        """Names in the profile folders that are no profile; removed after
        they are counted. After a killed (hung) run they are only removed."""
        wanted = {os.path.abspath(p.path) for p in profiles}
        found = 0
        for d in folders:
            for name in os.listdir(d):
                full = os.path.abspath(os.path.join(d, name))
                if full in wanted or os.path.isdir(full):
                    continue
                if not hung:
                    found += 1
                    try:
                        size = os.path.getsize(full)
                    except FileNotFoundError:
                        size = -1
                    time.sleep(0.2)
                    still = os.path.exists(full)
                    t.note("%s: left %s (%d bytes%s) in %s" % (what, name, size,
                           "" if still else ", gone 0.2 s later", short(d)))
                    if still and self.saved < 20:
                        self.saved += 1
                        shutil.copy(full, os.path.join(self.findings, "%02d-%s" % (self.saved, name)))
                if os.path.exists(full):
                    os.unlink(full)
        t.temps += found
        return found

    def check_profiles(self, profiles, t, what, ended_clean, allow):
        """Every profile old (or missing where it did not exist) or exactly
        new; exactly new after a clean exit. `allow` maps a profile to the
        states it may have, where that is known better. A profile with a
        second link must show through it the same file."""
        bad = 0
        for p in profiles:
            state, now = p.look()
            ok = allow(p)(state) if allow else (
                state == "new" if ended_clean else state != "wrong" and (state != "missing" or p.old is None))
            if not ok:
                bad += 1
                detail = describe(now, p) if now is not None else state
                t.note("%s: profile %s is %s" % (what, short(p.path), detail))
                if now is not None and self.saved < 20:
                    self.saved += 1
                    with open(os.path.join(self.findings, "%02d-%s" % (self.saved, os.path.basename(p.path))), "wb") as f:
                        f.write(now)
            elif getattr(p, "link", None):
                says = p.link_says()
                if says:
                    bad += 1
                    t.note("%s: the second link %s of %s is %s" % (what, short(p.link), short(p.path), says))
        t.wrong += bad
        return bad

    # ---- stop rounds ----

    def temp_window(self, argv, profiles, folders, runs=5, busy=None):
        """When clean runs hold a temporary profile (or what `busy` looks
        for), watched from /proc and the folders as fast as this script can
        look: (first, last) seconds after the start, or None."""
        busy = busy or temp_open
        seen = []
        for _ in range(runs):
            for p in profiles:
                p.state = "unknown"
                p.reset()
            start = time.perf_counter()
            proc = self.spawn(argv, subprocess.DEVNULL)
            while proc.poll() is None:
                if busy(proc.pid, folders):
                    seen.append(time.perf_counter() - start)
            if proc.returncode != 0:
                raise SetupError("%s ended with %d on a clean run" % (" ".join(argv[:3]), proc.returncode))
        return (min(seen), max(seen)) if seen else None

    def aim(self, t, argv, profiles, folders, dmax, busy):
        """The moments clean runs were seen busy (a temporary file, or what
        `busy` looks for), widened a little, for half the signals to land
        in; None where none was seen."""
        t.caught = t.caught or 0
        window = self.temp_window(argv, profiles, folders, busy=busy)
        if not window:
            return None
        lo, hi = max(0.0, window[0] - 0.0005), min(dmax, window[1] + 0.0005)
        print("    %s seen in clean runs %.2f-%.2f ms after the start; half the signals land in %.2f-%.2f ms" % (
            "the profile open to write" if busy else "temporary files", window[0] * 1000, window[1] * 1000,
            lo * 1000, hi * 1000), flush=True)
        return (lo, hi) if lo < hi else None

    def stop_rounds(self, t, argv, profiles, folders, signals, rounds, dmax, head=False, busy=None):
        """rounds of each signal, sent after a random delay of 0 to dmax s;
        half of them aim at the moments clean runs were seen holding a
        temporary file (or, with `busy`, at what it looks for). With head,
        the console goes to `head -c 100` started after the delay and no
        signal is sent: the run meets the closed pipe."""
        window = None
        if not head:
            window = self.aim(t, argv, profiles, folders, dmax, busy)
        start = time.perf_counter()
        plan = [s for s in signals for _ in range(rounds)]
        self.rng.shuffle(plan)
        for p in profiles:
            p.state = "unknown"  # clean runs before may have replaced it
        for i, sig in enumerate(plan):
            for p in profiles:
                p.reset()
            delay = self.rng.uniform(*window) if window and self.rng.random() < 0.5 else self.rng.uniform(0, dmax)
            out = None if head else self.out_file()
            proc = self.spawn(argv, subprocess.PIPE if head else out)
            if head:
                time.sleep(delay)
                reader = subprocess.Popen(["head", "-c", "100"], stdin=proc.stdout, stdout=subprocess.DEVNULL,
                                          cwd=self.scratch)
                proc.stdout.close()
                try:
                    reader.wait(timeout=HANG_SECONDS)
                except subprocess.TimeoutExpired:  # the run below hangs: reap says so
                    reader.kill()
                    reader.wait()
            else:
                time.sleep(delay)
                if (busy or temp_open)(proc.pid, folders):
                    t.caught += 1
                proc.send_signal(sig)  # the run is not reaped yet: at worst a zombie gets it
            rc = self.reap(proc, t, signame(sig), delay * 1000)
            t.rounds += 1
            what = "%s after %.2f ms" % (signame(sig), delay * 1000)
            counts = t.by_signal.setdefault(signame(sig), [0, 0])
            if rc is None:
                self.leftovers(folders, profiles, t, what, hung=True)
                for p in profiles:
                    p.state = "unknown"
                continue
            if rc == -sig:
                t.deaths += 1
                counts[0] += 1
                end = "signal"
            elif rc == 0:
                t.clean += 1
                counts[1] += 1
                end = "exit 0"
            else:
                t.unexpected += 1
                end = "status %d" % rc if rc > 0 else "died of %s" % signame(-rc)
                t.note("%s: the run ended with %s: %s" % (what, end, tail_of_output(self.work)))
            left = self.leftovers(folders, profiles, t, what, hung=False)
            bad = self.check_profiles(profiles, t, what, rc == 0, None)
            self.log.write("%s %s\t%d\t%s\t%.3f\t%s\t%s\n" % (t.number, t.name, i, signame(sig), delay * 1000, end,
                           "ok" if not left and not bad else "left %d wrong %d" % (left, bad)))
            if out:
                out.close()
        t.seconds += time.perf_counter() - start

    def job_stop_rounds(self, t, argv, profiles, folders, signals, rounds, dmax, busy):
        """rounds of each job-control stop, sent as stop_rounds sends its
        signals. Once the run is stopped every profile must be whole, old
        or new; it is then continued and must end with 0 and the new
        profiles. The run gets a process group of its own in this script's
        session: a group with no parent outside it in the session is
        orphaned, and the kernel drops a job-control stop sent to it."""
        window = self.aim(t, argv, profiles, folders, dmax, busy)
        t.stopped = t.stopped or 0
        start = time.perf_counter()
        plan = [s for s in signals for _ in range(rounds)]
        self.rng.shuffle(plan)
        for p in profiles:
            p.state = "unknown"
        for i, sig in enumerate(plan):
            for p in profiles:
                p.reset()
            delay = self.rng.uniform(*window) if window and self.rng.random() < 0.5 else self.rng.uniform(0, dmax)
            out = self.out_file()
            proc = self.spawn(argv, out, process_group=0)
            time.sleep(delay)
            if busy(proc.pid, folders):
                t.caught += 1
            proc.send_signal(sig)
            what = "%s after %.2f ms" % (signame(sig), delay * 1000)
            seen = wait_stopped(proc.pid, HANG_SECONDS)
            torn = 0
            if seen == "stopped":
                t.stopped += 1
                torn = self.check_profiles(profiles, t, what + ", while stopped", False,
                                           lambda p: lambda s: s in ("old", "new"))
                proc.send_signal(signal.SIGCONT)
            elif seen is None:
                t.note("%s: the run neither stopped nor ended within %d s" % (what, HANG_SECONDS))
            rc = self.reap(proc, t, signame(sig), delay * 1000)
            t.rounds += 1
            counts = t.by_signal.setdefault(signame(sig), [0, 0])
            if rc is None:
                self.leftovers(folders, profiles, t, what, hung=True)
                for p in profiles:
                    p.state = "unknown"
                out.close()
                continue
            if rc == 0:
                t.clean += 1
                counts[1] += 1
                end = "exit 0"
            else:
                t.unexpected += 1
                if rc == -sig:
                    t.deaths += 1
                    counts[0] += 1
                end = "status %d" % rc if rc > 0 else "died of %s" % signame(-rc)
                t.note("%s: the run ended with %s%s: %s" % (what, end, ", once continued" if seen == "stopped"
                                                            else "", tail_of_output(self.work)))
            left = self.leftovers(folders, profiles, t, what, hung=False)
            bad = torn + self.check_profiles(profiles, t, what, rc == 0, None)
            self.log.write("%s %s\t%d\t%s\t%.3f\t%s%s\t%s\n" % (
                t.number, t.name, i, signame(sig), delay * 1000, "stopped, " if seen == "stopped" else "", end,
                "ok" if not left and not bad else "left %d wrong %d%s" % (left, bad, " (torn while stopped)"
                                                                          if torn else "")))
            out.close()
        t.seconds += time.perf_counter() - start

    def add(self, number, name, detail):
        t = Tally(number, name)
        self.tallies.append(t)
        print("[%s] %s: %s" % (number, name, detail), flush=True)
        return t

    # ---- scenarios ----

    def single_stops(self, number, label, folder, rounds, new_file=False):
        os.makedirs(folder, exist_ok=True)
        bmp = self.wide
        p = Profile(os.path.join(folder, "line.csv"), None if new_file else old_text("single"), self.wide_row)
        self.verify_clean([self.lumacut, bmp.path, p.path, "y", "0"], [p])
        p.reset()
        took = self.clean_time([self.lumacut, bmp.path, p.path, "y", "0"])
        dmax = max(0.015, 1.2 * took)
        t = self.add(number, label, "clean run %.1f ms, signal after 0-%.1f ms" % (took * 1000, dmax * 1000))
        self.stop_rounds(t, [self.lumacut, bmp.path, p.path, "y", "0"], [p], [folder], STOP_SIGNALS, rounds, dmax)

    def verify_clean(self, argv, profiles, expect_status=0):
        """One run with nothing in its way must write every profile exactly:
        otherwise the rounds would prove nothing."""
        for p in profiles:
            p.reset()
        rc = subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             cwd=self.scratch)
        if rc != expect_status:
            raise SetupError("%s ended with %d on a clean run" % (" ".join(argv[:3]), rc))
        for p in profiles:
            state, now = p.look()
            if state != "new":
                raise SetupError("a clean run of %s left %s %s, not the profile computed here" % (
                    os.path.basename(argv[0]), p.path, state))

    def scenario1(self):
        fs = fs_name(self.work)
        self.single_stops("1", "lumacut y 0 of 1000000x1, replacing, %s" % fs, os.path.join(self.work, "s1"),
                          self.args.rounds)
        self.single_stops("1", "lumacut y 0 of 1000000x1, new profile, %s" % fs, os.path.join(self.work, "s1-new"),
                          self.args.rounds, new_file=True)

    def scenario2(self):
        deep = deep_folder(os.path.join(self.work, "s2-deep"), 2100)
        self.single_stops("2", "lumacut replacing, folder path of %d bytes, %s" % (len(deep), fs_name(self.work)),
                          deep, self.args.rounds)
        mount = self.no_tmpfile_mount()
        if mount is None:
            return
        kind, where, fs = mount
        n = self.args.rounds
        self.single_stops("2", "lumacut replacing, %s (named temporary)" % fs, os.path.join(where, "p"), n)
        self.single_stops("2", "lumacut new profile, %s (named temporary)" % fs, os.path.join(where, "n"), n,
                          new_file=True)
        deep = deep_folder(os.path.join(where, "d"), 2100)
        self.single_stops("2", "lumacut replacing, %s, folder path of %d bytes" % (fs, len(deep)), deep, n)

    def batch_jobs(self, folder, bitmaps, cuts, new_every=0, folders=1):
        """A job list file and its profiles: job k cuts cuts[k] of
        bitmaps[k % len]; every new_every-th profile does not exist yet."""
        dirs = [os.path.join(folder, "out%d" % i) for i in range(folders)]
        for d in dirs:
            os.makedirs(d, exist_ok=True)
        profiles, lines = [], []
        for k, (axis, index) in enumerate(cuts):
            bmp = bitmaps[k % len(bitmaps)]
            path = os.path.join(dirs[k % folders], "p%03d.csv" % k)
            new = new_every and k % new_every == new_every - 1
            profiles.append(Profile(path, None if new else old_text("job %d" % k), bmp.profile(axis, index)))
            lines.append("%s\t%s\t%s\t%d\n" % (bmp.path, path, axis, index))
        jobs = os.path.join(folder, "jobs.txt")
        with open(jobs, "w") as f:
            f.writelines(lines)
        return jobs, profiles, dirs

    def scenario3(self):
        folder = os.path.join(self.work, "s3")
        os.makedirs(folder, exist_ok=True)
        width = self.args.batch_width
        bitmaps = [Bitmap(os.path.join(folder, "in%02d.bmp" % k), width, 1, 300 + k) for k in range(20)]
        jobs, profiles, dirs = self.batch_jobs(folder, bitmaps, [("y", 0)] * 20, new_every=5)
        for j in (7, 1):
            argv = [self.batch, "-j", str(j), jobs]
            self.verify_clean(argv, profiles)
            took = self.clean_time(argv, 3)
            dmax = 1.2 * took
            t = self.add("3", "lumacut-batch -j %d, 20 jobs y 0 of %dx1" % (j, width),
                         "16 profiles replaced, 4 new; clean run %.1f ms, signal after 0-%.1f ms"
                         % (took * 1000, dmax * 1000))
            self.stop_rounds(t, argv, profiles, dirs, BATCH_SIGNALS, self.args.rounds, dmax)
            t = self.add("3", "lumacut-batch -j %d, 20 jobs, console to head -c 100" % j,
                         "head started after 0-%.1f ms" % (dmax * 500))
            self.stop_rounds(t, argv, profiles, dirs, [signal.SIGPIPE], self.args.rounds * 2, dmax / 2, head=True)

    def scenario5(self):
        folder = os.path.join(self.work, "s5")
        os.makedirs(folder, exist_ok=True)
        bitmaps = [Bitmap(os.path.join(folder, "in%02d.bmp" % k), 600 + 40 * k, 40 + k, 500 + k) for k in range(10)]
        cuts = [("x", k % 600) if k % 2 else ("y", k % 40) for k in range(300)]
        jobs, profiles, dirs = self.batch_jobs(folder, bitmaps, cuts, new_every=3, folders=3)
        argv = [self.batch, "-j", "32", jobs]
        self.verify_clean(argv, profiles)
        took = self.clean_time(argv, 3)
        dmax = 1.2 * took
        t = self.add("5", "lumacut-batch -j 32, 300 small jobs",
                     "3 folders, 200 profiles replaced, 100 new; clean run %.1f ms, signal after 0-%.1f ms"
                     % (took * 1000, dmax * 1000))
        self.stop_rounds(t, argv, profiles, dirs, STOP_SIGNALS, max(1, self.args.rounds // 2), dmax)

    # ---- in place ----

    def scenario6(self):
        """Profiles with a second hard link, written in place, stopped by
        every stop signal and by job control: on the work folder's file
        system, on a tmpfs and through FUSE (bindfs), then through
        lumacut-batch. The second link lives beside the profile's folder,
        where no leftover is looked for."""
        self.in_place_single(fs_name(self.work), os.path.join(self.work, "s6"))
        where = self.in_place_mount("tmpfs", os.path.join(self.work, "s6-tmpfs"))
        if where:
            self.in_place_single(fs_name(where), where)
        where = self.in_place_mount("bindfs", os.path.join(self.work, "s6-fuse"))
        if where:
            self.in_place_single("%s (bindfs)" % fs_name(where), where)
        self.in_place_batch(fs_name(self.work), os.path.join(self.work, "s6-batch"))

    def in_place_mount(self, kind, where):
        """A tmpfs, or bindfs over a folder of the work file system, mounted
        on `where`; None (and the reason printed) where it cannot be."""
        if os.geteuid() != 0:
            self.skip("6", "not run as root: no %s can be mounted" % kind, "the in-place rounds on " + kind)
            return None
        if kind == "bindfs" and not shutil.which("bindfs"):
            self.skip("6", "bindfs (Debian package bindfs) is not installed", "the in-place rounds through FUSE")
            return None
        os.makedirs(where)
        if kind == "tmpfs":
            argv = ["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", where]
        else:
            under = where + "-under"
            os.makedirs(under)
            # Each name of a file is a node of its own to the FUSE kernel,
            # with its own cached size: read through the second link, a
            # profile written through the first would look cut to the old
            # length for up to a second.
            argv = ["bindfs", "-o", "attr_timeout=0,entry_timeout=0", under, where]
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            self.skip("6", "%s could not be mounted: %s" % (kind, r.stdout.strip() or "status %d" % r.returncode),
                      "the in-place rounds on " + kind)
            return None
        self.mounts.append(where)
        return where

    def in_place_single(self, fs, base):
        folder, links = make_dirs(base, "p", "links")
        new = self.wide_row
        p = LinkedProfile(os.path.join(folder, "line.csv"), [old_text("in place"), long_old("in place", new)], new,
                          os.path.join(links, "line.csv"))
        argv = [self.lumacut, self.wide.path, p.path, "y", "0"]
        self.verify_clean(argv, [p])
        took = self.clean_time(argv)
        dmax = max(0.015, 1.2 * took)
        busy = lambda pid, folders: profile_open(pid, [p.path])
        t = self.add("6", "lumacut y 0 of 1000000x1, in place (second link), %s" % fs,
                     "old profiles of %d and %d bytes, new %d; clean run %.1f ms, signal after 0-%.1f ms" % (
                         len(p.olds[0]), len(p.olds[1]), len(new), took * 1000, dmax * 1000))
        self.stop_rounds(t, argv, [p], [folder], STOP_SIGNALS, self.args.rounds, dmax, busy=busy)
        t = self.add("6", "lumacut in place, job-control stops, %s" % fs,
                     "stop after 0-%.1f ms, profile looked at while stopped, then continued" % (dmax * 1000))
        self.job_stop_rounds(t, argv, [p], [folder], JOB_STOPS, self.args.rounds, dmax, busy)

    def in_place_batch(self, fs, base):
        inputs, folder, links = make_dirs(base, "in", "p", "links")
        width = self.args.batch_width
        profiles, lines = [], []
        for k in range(8):
            bmp = Bitmap(os.path.join(inputs, "in%d.bmp" % k), width, 1, 600 + k)
            new = bmp.profile("y", 0)
            name = "p%d.csv" % k
            tag = "job %d" % k
            profiles.append(LinkedProfile(os.path.join(folder, name), [old_text(tag), long_old(tag, new)], new,
                                          os.path.join(links, name)))
            lines.append("%s\t%s\ty\t0\n" % (bmp.path, profiles[-1].path))
        jobs = os.path.join(base, "jobs.txt")
        with open(jobs, "w") as f:
            f.writelines(lines)
        argv = [self.batch, "-j", "4", jobs]
        self.verify_clean(argv, profiles)
        took = self.clean_time(argv, 3)
        dmax = 1.2 * took
        paths = [p.path for p in profiles]
        busy = lambda pid, folders: profile_open(pid, paths)
        t = self.add("6", "lumacut-batch -j 4, 8 jobs y 0 of %dx1, in place (second links), %s" % (width, fs),
                     "clean run %.1f ms, signal after 0-%.1f ms" % (took * 1000, dmax * 1000))
        self.stop_rounds(t, argv, profiles, [folder], BATCH_SIGNALS, self.args.rounds, dmax, busy=busy)
        t = self.add("6", "lumacut-batch -j 4 in place, job-control stops, %s" % fs,
                     "stop after 0-%.1f ms, profiles looked at while stopped, then continued" % (dmax * 1000))
        self.job_stop_rounds(t, argv, profiles, [folder], JOB_STOPS, self.args.rounds, dmax, busy)

    # ---- truncation ----

    def scenario4(self):
        """Each bitmap cut by one lumacut, then by lumacut-batch running eight
        column jobs of it on four threads."""
        base = os.path.join(self.work, "s4")
        shapes = [(2000, 3000, "rows 6000 bytes apart"), (1200, 8000, "rows 3600 bytes apart")]
        if self.args.large:
            shapes.append((8000, 6000, "144 MB"))
        for width, height, what in shapes:
            shape = "%dx%d" % (width, height)
            inputs, one, many = make_dirs(base, "in" + shape, "out" + shape, "batch" + shape)
            bmp = Bitmap(os.path.join(inputs, "in.bmp"), width, height, width + height)
            x = width // 2 + 1
            p = Profile(os.path.join(one, "column.csv"), old_text("column"), bmp.profile("x", x))
            argv = [self.lumacut, bmp.path, p.path, "x", str(x)]
            self.truncation_rounds("lumacut x %d of %s (%s)" % (x, shape, what), bmp, [p], [argv[1:]],
                                   argv, one, self.args.rounds * 10)
            columns = [37 + (width // 8) * k for k in range(8)]
            profiles = [Profile(os.path.join(many, "x%d.csv" % c), old_text("col %d" % c), bmp.profile("x", c))
                        for c in columns]
            jobs = [[bmp.path, q.path, "x", str(c)] for c, q in zip(columns, profiles)]
            jobfile = os.path.join(inputs, "jobs.txt")
            with open(jobfile, "w") as f:
                f.writelines("\t".join(job) + "\n" for job in jobs)
            self.truncation_rounds("lumacut-batch -j 4, 8 column jobs of %s" % shape, bmp, profiles, jobs,
                                   [self.batch, "-j", "4", jobfile], many, self.args.rounds * 5)

    def job_forms(self, bmp, job):
        """What a job may print: the whole report (exact profile), the report
        and the read error (truncated while cut), or what a file that was
        already short when the run looked at it gives (found by running
        lumacut on the file truncated before the run, at several lengths)."""
        argv = [self.lumacut] + job
        full = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=self.scratch)
        if full.returncode != 0:
            raise SetupError("clean column run ended with %d" % full.returncode)
        early = set()
        end = bmp.column_end(int(job[3]))
        for length in (54, 55, 1000, end // 2, end - 4097, end - 1):
            os.truncate(bmp.path, length)
            r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=self.scratch)
            restore(bmp, length)
            if r.returncode != 1:
                raise SetupError("lumacut on the bitmap cut to %d bytes ended with %d" % (length, r.returncode))
            early.add(r.stdout)
        return {"ok": full.stdout, "cut": full.stdout + READ_ERROR, "early": early}

    def truncation_rounds(self, label, bmp, profiles, jobs, argv, folder, rounds):
        forms = [self.job_forms(bmp, job) for job in jobs]
        self.verify_clean(argv, profiles)
        lo = 54
        hi = max(bmp.column_end(int(job[3])) for job in jobs)
        states = {}
        with open(bmp.path, "r+b") as fd:
            for state in ("warm", "cold", "faulted"):
                took = []
                for _ in range(3):
                    cache_state(fd.fileno(), bmp, jobs, state)
                    start = time.perf_counter()
                    subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, cwd=self.scratch)
                    took.append(time.perf_counter() - start)
                states[state] = statistics.median(took)
        t = self.add("4", label + ", truncated", "cut short at a random moment after 0-1.2 times a clean run: %s" % (
            ", ".join("%s %.1f ms" % (s, v * 1000) for s, v in states.items())))
        start = time.perf_counter()
        for p in profiles:
            p.state = "unknown"
        with open(bmp.path, "r+b") as fd:
            for i in range(rounds):
                state = self.rng.choice(["warm", "warm", "cold", "faulted"])
                cache_state(fd.fileno(), bmp, jobs, state)
                for p in profiles:
                    p.reset()
                length = self.rng.randrange(lo, hi)
                delay = self.rng.uniform(0, 1.2 * states[state])
                out = self.out_file()
                proc = self.spawn(argv, out)
                time.sleep(delay)
                os.truncate(bmp.path, length)
                rc = self.reap(proc, t, "truncate", delay * 1000)
                restore(bmp, length, fd.fileno())
                t.rounds += 1
                what = "cut to %d bytes after %.2f ms (%s)" % (length, delay * 1000, state)
                if rc is None:
                    self.leftovers([folder], profiles, t, what, hung=True)
                    continue
                out.seek(0)
                text = out.read()
                out.close()
                ends = parse_jobs(text, forms)
                allowed = True
                if ends is None:
                    allowed = False
                    t.note("%s: status %d, console not one of the allowed forms: %r" % (what, rc, text[-200:]))
                elif rc != (0 if all(e == "ok" for e in ends) else 1):
                    allowed = False
                    t.note("%s: status %d with jobs ending %s" % (what, rc, ends))
                if not allowed:
                    t.unexpected += 1
                    ends = ends or ["?"] * len(jobs)
                elif rc == 0:
                    t.clean += 1
                else:
                    t.read_errors += 1
                t.early += sum(1 for e in ends if e == "early")
                t.cut += sum(1 for e in ends if e == "cut")
                left = self.leftovers([folder], profiles, t, what, hung=False)
                by_job = dict(zip((p.path for p in profiles), ends))
                bad = self.check_profiles(profiles, t, "%s, %s" % (what, "status %d" % rc), rc == 0,
                                          lambda p: (lambda s, e=by_job[p.path]: s == "new" if e == "ok" else
                                                     s == "old" if e != "?" else s != "wrong"))
                self.log.write("%s %s\t%d\ttruncate %d\t%.3f\tstatus %d %s\t%s\n" % (
                    t.number, t.name, i, length, delay * 1000, rc, state,
                    "ok" if not left and not bad and allowed else "left %d wrong %d" % (left, bad)))
        t.seconds += time.perf_counter() - start

    # ---- a file system without O_TMPFILE ----

    def no_tmpfile_mount(self):
        """A file system without unnamed files on a loop device: the kernel's
        vfat where it has one (mkfs.vfat, Debian package dosfstools), else
        exFAT (exfatprogs), by the kernel or by exfat-fuse."""
        if os.geteuid() != 0:
            self.skip("2", "not run as root: no loop device can be set up")
            return None
        have_vfat, have_exfat = shutil.which("mkfs.vfat"), shutil.which("mkfs.exfat")
        if not have_vfat and not have_exfat:
            self.skip("2", "neither mkfs.vfat (Debian package dosfstools) nor mkfs.exfat (exfatprogs) is installed")
            return None
        image = os.path.join(self.work, "fat.img")
        with open(image, "wb") as f:
            f.truncate(256 << 20)
        loop = subprocess.run(["losetup", "--find", "--show", image], stdout=subprocess.PIPE, text=True)
        if loop.returncode != 0:
            self.skip("2", "losetup found no free loop device")
            return None
        self.loop = loop.stdout.strip()
        where = os.path.join(self.work, "fat")
        os.makedirs(where)
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        why = []
        kind = None
        if have_vfat:
            subprocess.run(["mkfs.vfat", "-F", "32", self.loop], check=True, **quiet)
            if subprocess.call(["mount", "-t", "vfat", self.loop, where], **quiet) == 0:
                self.mounted, kind = ["umount", where], "vfat on " + self.loop
            else:
                why.append("this kernel cannot mount vfat")
        else:
            why.append("mkfs.vfat (Debian package dosfstools) is missing")
        if kind is None and have_exfat:
            subprocess.run(["mkfs.exfat", self.loop], check=True, **quiet)
            if subprocess.call(["mount", "-t", "exfat", self.loop, where], **quiet) == 0:
                self.mounted, kind = ["umount", where], "exfat on " + self.loop
            elif shutil.which("mount.exfat-fuse") and subprocess.call(["mount.exfat-fuse", self.loop, where],
                                                                       **quiet) == 0:
                self.mounted, kind = ["umount", where], "exfat-fuse on " + self.loop
            else:
                why.append("exFAT could not be mounted (no kernel exfat, no exfat-fuse)")
        elif kind is None:
            why.append("mkfs.exfat (exfatprogs) is missing")
        if kind is None:
            self.skip("2", "; ".join(why))
            return None
        if why:
            kind += " (" + "; ".join(why) + ")"
        try:
            os.close(os.open(where, os.O_TMPFILE | os.O_WRONLY, 0o600))
            self.skip("2", "%s makes unnamed files after all: the named temporary file is not reached" % kind)
            return None
        except OSError:
            pass
        print("[2] no O_TMPFILE: %s" % kind, flush=True)
        return kind, where, kind.split()[0]

    def skip(self, number, why, what="the no-O_TMPFILE rounds"):
        self.skipped.append((number, why))
        print("[%s] SKIPPED %s: %s" % (number, what, why), flush=True)

    def unmount(self):
        while self.mounts:
            subprocess.call(["umount", self.mounts.pop()])
        if getattr(self, "mounted", None):
            subprocess.call(self.mounted)
            self.mounted = None
        if getattr(self, "loop", None):
            subprocess.call(["losetup", "-d", self.loop])
            self.loop = None

    # ---- the whole run ----

    def run(self):
        wide_dir = os.path.join(self.work, "in")
        os.makedirs(wide_dir, exist_ok=True)
        self.wide = Bitmap(os.path.join(wide_dir, "wide.bmp"), 1000000, 1, 1)
        self.wide_row = self.wide.profile("y", 0)
        only = set(self.args.only.split(","))
        setup = None
        try:
            for number, body in (("1", self.scenario1), ("2", self.scenario2), ("3", self.scenario3),
                                 ("4", self.scenario4), ("5", self.scenario5), ("6", self.scenario6)):
                if number in only:
                    body()
        except SetupError as e:
            setup = e
        finally:
            self.unmount()
            self.log.close()
        status = self.report()
        if setup:
            print("stress: set-up failed, the scenarios after it did not run: %s" % setup)
            return 2
        return status

    def report(self):
        print()
        head = ("scenario", "rounds", "signal deaths", "stops with a temporary (in 6: the profile) open",
                "job-control stops, continued", "clean exits", "read errors", "temp files left", "wrong profiles",
                "unexpected ends", "s")
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        totals = [0] * 7
        for t in self.tallies:
            read = "%d (jobs: %d mid-cut, %d already short)" % (t.read_errors, t.cut, t.early) if t.number == "4" else "-"
            row = [t.number + " " + t.name, t.rounds, t.deaths, "-" if t.caught is None else t.caught,
                   "-" if t.stopped is None else t.stopped, t.clean, read, t.temps, t.wrong, t.unexpected,
                   "%.1f" % t.seconds]
            print("| " + " | ".join(str(v) for v in row) + " |")
            for k, v in enumerate((t.rounds, t.deaths, t.clean, t.read_errors, t.temps, t.wrong, t.unexpected)):
                totals[k] += v
        caught = sum(t.caught or 0 for t in self.tallies)
        stopped = sum(t.stopped or 0 for t in self.tallies)
        print("| all | %d | %d | %d | %d | %d | %d | %d | %d | %d | |" % (
            (totals[0], totals[1], caught, stopped) + tuple(totals[2:])))
        for number, why in self.skipped:
            print("skipped in %s: %s" % (number, why))
        names = sorted({s for t in self.tallies for s in t.by_signal}, key=lambda n: signal.Signals[n].value)
        if names:
            print()
            print("By signal (deaths / clean exits; a job-control stop is no death):")
            print("| scenario | " + " | ".join(names) + " |")
            print("|---|" + "---|" * len(names))
        for t in self.tallies:
            if t.by_signal:
                print("| %s %s | " % (t.number, t.name) +
                      " | ".join("%d / %d" % tuple(t.by_signal[n]) if n in t.by_signal else "" for n in names) + " |")
        failed = [t for t in self.tallies if t.temps or t.wrong or t.unexpected]
        for t in failed:
            for n in t.notes[:10]:
                print("finding %s %s: %s" % (t.number, t.name, n))
        return 1 if failed else 0


class SetupError(Exception):
    pass


def open_files(pid):
    """(descriptor, the path /proc shows for it) of each file the run holds
    open right now; none once it has ended."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return
    for n in names:
        try:
            yield n, os.readlink(os.path.join(fds, n))
        except OSError:
            continue


def temp_open(pid, folders):
    """Whether the run has a temporary profile right now: a hidden name in
    a profile folder, or an unnamed file there held open (shown as
    '#inode (deleted)'). Looked at just before the signal, so only a lower
    bound of the stops that met one."""
    for d in folders:
        if any(n.startswith(TEMP_PREFIX) for n in os.listdir(d)):
            return True
    for _, target in open_files(pid):
        folder, base = os.path.split(target)
        if folder in folders and (base.startswith(TEMP_PREFIX) or base.startswith("#")):
            return True
    return False


def profile_open(pid, paths):
    """Whether the run holds one of `paths` open to write right now: in
    place, the profile itself is what is written. Looked at just before the
    signal, as temp_open is."""
    for n, target in open_files(pid):
        if target not in paths:
            continue
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, n)) as f:
                flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        if flags & os.O_ACCMODE != os.O_RDONLY:
            return True
    return False


def wait_stopped(pid, limit):
    """'stopped' once /proc shows the (unreaped) run stopped, 'ended' once
    it is a zombie, None when neither within `limit` s."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            return "ended"
        state = stat[stat.rindex(")") + 2]
        if state == "T":
            return "stopped"
        if state in "ZX":
            return "ended"
        time.sleep(0.0002)
    return None


def restore(bmp, length, fd=None):
    """Puts back what a truncation to `length` took."""
    if fd is None:
        with open(bmp.path, "r+b") as f:
            os.pwrite(f.fileno(), memoryview(bmp.bytes)[length:], length)
        return
    view = memoryview(bmp.bytes)[length:]
    done = 0
    while done < len(view):
        done += os.pwrite(fd, view[done:], length + done)


def cache_state(fd, bmp, jobs, state):
    """warm: as written; cold: evicted; faulted: evicted, then each column's
    bytes touched once through a map, as a viewer would."""
    if state == "warm":
        return
    os.fdatasync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    if state == "faulted":
        with mmap.mmap(fd, 0, prot=mmap.PROT_READ) as m:
            for job in jobs:
                x = int(job[3])
                for y in range(bmp.height):
                    m[bmp.offset(x, y)]


def parse_jobs(text, forms):
    """How each job ended ('ok', 'cut' or 'early'), read off the console in
    job order; None when the console is not made of the allowed forms."""
    ends, at = [], 0
    for form in forms:
        for name, choices in (("cut", [form["cut"]]), ("ok", [form["ok"]]), ("early", sorted(form["early"]))):
            hit = next((c for c in choices if text.startswith(c, at)), None)
            if hit is not None:
                ends.append(name)
                at += len(hit)
                break
        else:
            return None
    return ends if at == len(text) else None


def make_dirs(base, *names):
    paths = [os.path.join(base, n) for n in names]
    for p in paths:
        os.makedirs(p, exist_ok=True)
    return paths


def deep_folder(base, at_least):
    """Nested folders whose path is at least `at_least` bytes long."""
    path = base
    k = 0
    while len(path) < at_least:
        path = os.path.join(path, "%02d-" % k + "d" * 120)
        k += 1
    os.makedirs(path, exist_ok=True)
    return path


def fs_name(path):
    r = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path], stdout=subprocess.PIPE, text=True)
    return r.stdout.strip() or "?"


def short(path):
    return path if len(path) < 100 else path[:40] + "..." + path[-50:]


def tail_of_output(work):
    parts = []
    for name in ("stdout.txt", "stderr.txt"):
        try:
            with open(os.path.join(work, name), "rb") as f:
                parts.append("%s %r" % (name, f.read()[-160:]))
        except OSError:
            pass
    return "; ".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", help="build folder holding lumacut and lumacut-batch")
    ap.add_argument("--rounds", type=int, default=20,
                    help="rounds of each signal in each stop scenario (default 20; -j 32 gets half, the head "
                         "pipe twice); the truncation scenarios run 10 times as many (5 times through lumacut-batch); "
                         "the in-place ones as many of each job-control stop too")
    ap.add_argument("--only", default="1,2,3,4,5,6", help="scenarios to run, e.g. 1,4")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--work", default=None, help="scratch folder (default: a new one in $TMPDIR, removed after)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    ap.add_argument("--large", action="store_true", help="also truncate an 8000x6000 (144 MB) bitmap")
    ap.add_argument("--batch-width", type=int, default=300000, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    for exe in ("lumacut", "lumacut-batch"):
        if not os.access(os.path.join(args.build, exe), os.X_OK):
            sys.exit("stress: no %s in %s (build it first)" % (exe, args.build))
    args.build = os.path.abspath(args.build)
    made = args.work is None
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="lumacut-stress-"))
    os.makedirs(args.work, exist_ok=True)

    # The runs must get every stop signal and job-control stop at its
    # default and unblocked, and dump no core (SIGQUIT, SIGXCPU).
    for sig in STOP_SIGNALS + JOB_STOPS:
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS + JOB_STOPS + [signal.SIGPIPE])
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))

    cpus = sorted(os.sched_getaffinity(0))
    print("stress: seed %d, cores %s, work folder %s" % (args.seed, ",".join(map(str, cpus)), args.work), flush=True)
    status = Stress(args).run()
    if made and not args.keep and status == 0:
        shutil.rmtree(args.work, ignore_errors=True)
    else:
        print("stress: kept %s: each round in rounds.tsv, files a finding names in findings/" % args.work)
    sys.exit(status)


if __name__ == "__main__":
    main()
