"""Times lumacut's cuts against the floor (map the file, touch the line),
a whole-file read, OpenCV + numpy and Pillow + numpy, on bitmaps it makes
itself, and prints one Markdown table. Ratios are measured in the same run.

    run.py BUILD_DIR     (bench/run.sh builds and calls this)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(BUILD, "bench-data")
PEER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

BITMAPS = [  # name, width, height, cuts
    ("640x480", 640, 480, [("x", 320), ("y", 240)]),
    ("8000x6000", 8000, 6000, [("x", 4000), ("y", 3000)]),
    ("1000000x1", 1000000, 1, [("y", 0)]),
]


def peer_available(module):
    return subprocess.run([PEER_PYTHON, "-c", "import numpy, " + module],
                          capture_output=True).returncode == 0


def make_bitmaps():
    os.makedirs(DATA, exist_ok=True)
    for name, width, height, _ in BITMAPS:
        path = os.path.join(DATA, name + ".bmp")
        if not os.path.exists(path):
            subprocess.run([os.path.join(BUILD, "make_bitmap"), path, str(width), str(height)], check=True)


def median_seconds(command):
    """Median wall time of a command, by hyperfine when present."""
    if shutil.which("hyperfine"):
        with tempfile.NamedTemporaryFile(suffix=".json") as out:
            subprocess.run(["hyperfine", "-N", "--warmup", "3", "--min-runs", "10", "--style", "none",
                            "--export-json", out.name, " ".join(command)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return json.load(open(out.name))["results"][0]["median"]
    for _ in range(3):
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
    times = []
    deadline = time.perf_counter() + 3
    while len(times) < 10 or time.perf_counter() < deadline and len(times) < 1000:
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def peak_mib(command):
    run = subprocess.run([os.path.join(BUILD, "bench_peak")] + command,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(run.stderr.strip().splitlines()[-1]) / 1024


def heap_kib(command):
    """Peak heap by valgrind's massif, or None without valgrind."""
    if not shutil.which("valgrind"):
        return None
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["valgrind", "--tool=massif", "--massif-out-file=" + out.name] + command,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        heap = [int(line.split("=")[1]) + int(extra.split("=")[1])
                for line, extra in zip(*[iter([l for l in open(out.name) if l.startswith(("mem_heap_B", "mem_heap_extra_B"))])] * 2)]
        return max(heap) / 1024


def main():
    make_bitmaps()
    peers = [p for p in ("opencv", "pillow") if peer_available({"opencv": "cv2", "pillow": "PIL"}[p])]
    out = os.path.join(DATA, "line.csv")
    peer_out = os.path.join(DATA, "peer.csv")
    nothing = median_seconds(["/bin/true"])
    rows = []
    for name, _, _, cuts in BITMAPS:
        path = os.path.join(DATA, name + ".bmp")
        for axis, n in cuts:
            cut = [axis, str(n)]
            tool = [os.path.join(BUILD, "lumacut"), path, out] + cut
            t_tool = median_seconds(tool)
            row = {
                "bitmap": name, "cut": axis + " " + str(n), "lumacut": t_tool,
                "floor": median_seconds([os.path.join(BUILD, "bench_touch"), "map", path] + cut),
                "read": median_seconds([os.path.join(BUILD, "bench_touch"), "read", path] + cut),
                "mem": peak_mib(tool), "heap": heap_kib(tool), "true": nothing,
            }
            for peer in peers:
                command = [PEER_PYTHON, os.path.join(HERE, "peers.py"), peer, path, peer_out] + cut
                row[peer] = median_seconds(command)
                row[peer + "_mem"] = peak_mib(command)
                row[peer + "_same"] = open(out, "rb").read() == open(peer_out, "rb").read()
            rows.append(row)

    ms = lambda s: "%.2f" % (s * 1000)
    head = ["bitmap", "cut", "lumacut ms", "floor ms", "× floor", "read-all ms", "× /bin/true", "peak MiB",
            "heap KiB"]
    for peer in peers:
        head += [peer + " ms", peer + " ÷ lumacut", peer + " MiB"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        cells = [r["bitmap"], r["cut"], ms(r["lumacut"]), ms(r["floor"]), "%.2f" % (r["lumacut"] / r["floor"]),
                 ms(r["read"]), "%.2f" % (r["lumacut"] / r["true"]), "%.1f" % r["mem"],
                 "-" if r["heap"] is None else "%.0f" % r["heap"]]
        for peer in peers:
            cells += [ms(r[peer]), "%.0f" % (r[peer] / r["lumacut"]) + ("" if r[peer + "_same"] else " (differs!)"),
                      "%.0f" % r[peer + "_mem"]]
        print("| " + " | ".join(cells) + " |")
    print()
    print("/bin/true: %s ms. Medians of repeated runs, warm page cache; peak is resident memory,"
          " heap is massif's peak (heap plus its overhead)%s."
          % (ms(nothing), "" if peers else "; OpenCV and Pillow skipped (python3-opencv, python3-pil missing)"))


main()
