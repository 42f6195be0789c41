"""Shared fixtures of the Python tests: a small calibration and scene."""
import os
import shutil
import subprocess

import numpy as np
import pytest


def write_parameter_text(path, depth_k, color_k, rotation, translation, depth_dist, color_dist):
    """A parameter text file: six labelled blocks of numbers."""
    def k_matrix(k):
        fx, fy, cx, cy = k
        return f"{fx!r} 0 {cx!r}\n0 {fy!r} {cy!r}\n0 0 1\n"
    rows = "\n".join(" ".join(repr(float(x)) for x in row) for row in rotation)
    with open(path, "w") as f:
        f.write("depth intrinsics\n" + k_matrix(depth_k))
        f.write("color intrinsics\n" + k_matrix(color_k))
        f.write("rotation\n" + rows + "\n")
        f.write("translation\n" + " ".join(repr(float(t)) for t in translation) + "\n")
        f.write("depth distortion\n" + " ".join(repr(float(k)) for k in depth_dist) + "\n")
        f.write("color distortion\n" + " ".join(repr(float(k)) for k in color_dist) + "\n")


# A depth camera some 25 mm beside the colour camera, a few tenths of a degree
# of rotation, small lens coefficients. Values exact in single precision.
DEPTH_K = (72.5, 73.0, 31.5, 24.25)
COLOR_K = (80.0, 80.5, 40.0, 30.0)
ROTATION = ((0.999969482421875, -0.0042724609375, 0.0048828125),
            (0.0042724609375, 0.999969482421875, 0.0010986328125),
            (-0.0048828125, -0.0010986328125, 0.999969482421875))
TRANSLATION = (-25.0, 0.25, -0.375)
DEPTH_DIST = (-0.0625, 0.109375, -0.041015625, 0.00079345703125, -0.000518798828125)
COLOR_DIST = (0.03515625, -0.08203125, 0.01220703125, -0.0006103515625, 0.0009002685546875)


@pytest.fixture
def calib_text(tmp_path):
    path = tmp_path / "calib.txt"
    write_parameter_text(path, DEPTH_K, COLOR_K, ROTATION, TRANSLATION, DEPTH_DIST, COLOR_DIST)
    return path


def make_scene(seed, width=64, height=48, color_size=(80, 60)):
    """Depth (H, W) uint16 of a slanted wall with a box and holes, and a
    colour image (h, w, 3) uint8."""
    rng = np.random.default_rng(seed)
    v, u = np.mgrid[0:height, 0:width]
    depth = 1500 + 10 * u + rng.integers(-3, 4, size=(height, width))
    depth = np.where((u > 15) & (u < 35) & (v > 10) & (v < 30), 800, depth)
    depth[rng.random((height, width)) < 0.05] = 0
    color = rng.integers(0, 256, size=(color_size[1], color_size[0], 3), dtype=np.uint8)
    return depth.astype(np.uint16), color


@pytest.fixture
def scene():
    return make_scene(3)


def quilm_register_path():
    path = os.environ.get("QUILM_REGISTER") or shutil.which("quilm-register")
    if not path:
        pytest.skip("quilm-register not built")
    return path


def run_quilm_register(*args):
    """Runs quilm-register on one thread, as the bit-for-bit comparisons need."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    result = subprocess.run([quilm_register_path(), "--quiet", *map(str, args)],
                            capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    return result
