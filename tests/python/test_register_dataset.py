"""examples/python/register_dataset.py on a local Dask cluster of two workers:
the same files as quilm-register, byte for byte."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quilm
from conftest import make_scene, run_quilm_register

pytest.importorskip("distributed")

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python", "register_dataset.py")


def run_script(*args):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    return subprocess.run([sys.executable, SCRIPT, *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=300)


def test_dataset_on_two_workers_equals_quilm_register(tmp_path, calib_text):
    frames = tmp_path / "frames"
    frames.mkdir()
    for i in range(4):
        depth, color = make_scene(10 + i)
        quilm.io.write_depth_png(frames / f"f{i}_depth.png", depth)
        quilm.io.write_color_png(frames / f"f{i}_color.png", color)
    options = ["--distortion", "--gap-fill", "--min-depth", "700", "--ply"]
    run_quilm_register("--calib", calib_text, "--dir", frames, "--out-dir", tmp_path / "tool", *options)

    # A frame that cannot be read fails alone; the others are written.
    (frames / "broken_depth.png").write_bytes(b"\x89PNG\r\n\x1a\n not really")
    quilm.io.write_color_png(frames / "broken_color.png", make_scene(0)[1])
    result = run_script("--calib", calib_text, frames, "--out-dir", tmp_path / "dask", "--workers", 2,
                        *options)
    assert result.returncode == 1, result.stderr
    assert "broken" in result.stderr and "4 of 5 frames written" in result.stderr
    assert "5/5 frames" in result.stderr  # the progress bar
    expected = sorted(os.listdir(tmp_path / "tool"))
    assert expected == sorted(f"f{i}{s}" for i in range(4) for s in ("_registered.png", ".ply"))
    assert sorted(os.listdir(tmp_path / "dask")) == expected
    for name in expected:
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name


@pytest.mark.parametrize("args, status, text", [
    (["--calib", "{missing}", "{frames}"], 3, "refused"),
    (["--calib", "{calib}", "{empty}"], 4, "no frames"),
    (["--calib", "{calib}", "{frames}", "--workers", "0"], 2, "--workers"),
], ids=["calibration", "no-frames", "workers"])
def test_refusals_before_any_cluster_starts(tmp_path, calib_text, args, status, text):
    (tmp_path / "empty").mkdir()
    (tmp_path / "frames").mkdir()
    quilm.io.write_depth_png(tmp_path / "frames" / "a_depth.png", np.ones((4, 4), np.uint16))
    values = {"missing": tmp_path / "none.txt", "frames": tmp_path / "frames",
              "empty": tmp_path / "empty", "calib": calib_text}
    result = run_script(*[a.format(**values) for a in args])
    assert result.returncode == status
    assert text in result.stderr
