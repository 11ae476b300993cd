"""The same cut done the usual way in Python: decode the whole picture, then
take the line and weigh it in binary64, in the tool's order, truncated.

    peers.py opencv|pillow in.bmp out.csv x|y n

peer_loop.py runs the same cut over many files in one process.
"""
import sys

import numpy as np


def load_bgr(library, path):
    if library == "opencv":
        import cv2
        return cv2.imread(path, cv2.IMREAD_COLOR)  # rows top to bottom, B G R
    from PIL import Image
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"))[:, :, ::-1]


LINES = [b"%d \r\n" % v for v in range(256)]  # each value's line, formatted once


def cut(library, path, out, axis, n):
    pixels = load_bgr(library, path)
    line = pixels[:, n] if axis == "x" else pixels[n, :]
    line = line.astype(np.float64)
    s = line[:, 0] * 0.114
    s = s + line[:, 1] * 0.587
    s = s + line[:, 2] * 0.299
    with open(out, "wb") as f:
        f.write(b"".join(map(LINES.__getitem__, s.astype(np.uint8).tolist())))


if __name__ == "__main__":
    library, path, out, axis, n = sys.argv[1:6]
    cut(library, path, out, axis, int(n))
