#!/usr/bin/env python3
"""The time of each call of the Python module, one frame after the other.

    register_loop.py --batch DIR [--frames N] [--warmup N] [--tag KEY=VALUE]...

DIR is what `quilm_latency --write-batch DIR` wrote: the calibration
(calib.txt) and the room scene (frames/frame0000_depth.raw, 640 x 480). Every
pass registers that frame onto a 640 x 480 colour grid with `register(out=)`,
or puts a colour image on the depth grid with `color_on_depth`. Prints one
JSON object per pass, as quilm_latency does, with "contender": "python".
"""
import argparse
import json
import pathlib
import time

import numpy as np
import quilm

WIDTH, HEIGHT = 640, 480

# name, distortion, gap fill, what a frame is
PASSES = [
    ("linear", False, False, "register"),
    ("distorted", True, False, "register"),
    ("gapfill", False, True, "register"),
    ("distorted_gapfill", True, True, "register"),
    ("color_on_depth", False, False, "color_on_depth"),
]


def frame_call(reg, work, depth):
    """A function that runs one frame of the pass."""
    if work == "register":
        out = np.zeros((HEIGHT, WIDTH), dtype=np.uint16)
        return lambda: reg.register(depth, out=out)
    color = (np.arange(HEIGHT * WIDTH * 3, dtype=np.uint32) * 7 % 256).astype(np.uint8)
    color = color.reshape(HEIGHT, WIDTH, 3)
    return lambda: reg.color_on_depth(depth, color)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batch", required=True, type=pathlib.Path)
    parser.add_argument("--frames", type=int, default=500)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--pass", dest="passes", action="append", default=[])
    parser.add_argument("--tag", action="append", default=[])
    args = parser.parse_args()
    tags = dict(t.split("=", 1) for t in args.tag)

    calibration = quilm.Calibration.from_text(str(args.batch / "calib.txt"))
    raw = np.fromfile(args.batch / "frames" / "frame0000_depth.raw", dtype="<u2")
    depth = raw.astype(np.uint16).reshape(HEIGHT, WIDTH)
    for name, distortion, gap_fill, work in PASSES:
        if args.passes and name not in args.passes:
            continue
        reg = quilm.Registration(calibration, distortion=distortion, gap_fill=gap_fill)
        call = frame_call(reg, work, depth)
        for _ in range(args.warmup):
            call()
        us = []
        for _ in range(args.frames):
            start = time.perf_counter_ns()
            call()
            us.append(round((time.perf_counter_ns() - start) / 1000.0, 1))
        record = {"contender": "python", "pass": name}
        record.update(tags)
        record["us"] = us
        print(json.dumps(record), flush=True)


if __name__ == "__main__":
    main()
