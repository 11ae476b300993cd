"""The in-process peers: one warm Python process cutting a list of files
with OpenCV or Pillow and numpy, in the tool's arithmetic, writing each
profile. Python's start-up and the imports are not counted: the loop runs
once to warm up, then is timed.

    peer_loop.py opencv|pillow x|y n out_dir in.bmp...

Prints the seconds per file of the timed loop.
"""
import os
import sys
import time

from peers import cut


def main():
    library, axis, n, out_dir = sys.argv[1:5]
    files = sys.argv[5:]
    outs = [os.path.join(out_dir, "%d.csv" % i) for i in range(len(files))]

    def loop():
        for path, out in zip(files, outs):
            cut(library, path, out, axis, int(n))

    loop()
    for out in outs:  # new profiles, as lumacut's runs get
        os.unlink(out)
    start = time.perf_counter()
    loop()
    print((time.perf_counter() - start) / len(files))


main()
