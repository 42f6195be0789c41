"""examples/python/register_dataset.py on a local Dask cluster of two workers:
the same files as quilm-register, byte for byte, also when a worker is killed
in the middle of a frame."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import quilm
from conftest import make_scene, run_quilm_register

pytest.importorskip("distributed")

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python", "register_dataset.py")


def script_command(*args):
    return [sys.executable, SCRIPT, *map(str, args)]


def run_script(*args):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    return subprocess.run(script_command(*args), capture_output=True, text=True, env=env, timeout=300)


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
                        "--progress", *options)
    assert result.returncode == 1, result.stderr
    assert "broken" in result.stderr and "4 of 5 frames written" in result.stderr
    assert "5/5 frames" in result.stderr  # the progress bar, forced
    expected = sorted(os.listdir(tmp_path / "tool"))
    assert expected == sorted(f"f{i}{s}" for i in range(4) for s in ("_registered.png", ".ply"))
    assert sorted(os.listdir(tmp_path / "dask")) == expected
    for name in expected:
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name


def test_fill_mode_and_depth_jump_equal_quilm_register(tmp_path, calib_text):
    frames = tmp_path / "frames"
    frames.mkdir()
    for i in range(2):
        depth, color = make_scene(20 + i)
        quilm.io.write_depth_png(frames / f"f{i}_depth.png", depth)
        quilm.io.write_color_png(frames / f"f{i}_color.png", color)
    options = ["--fill", "surface", "--depth-jump", "0.01"]
    run_quilm_register("--calib", calib_text, "--dir", frames, "--out-dir", tmp_path / "tool", *options)
    result = run_script("--calib", calib_text, frames, "--out-dir", tmp_path / "dask", "--workers", 1, *options)
    assert result.returncode == 0, result.stderr
    for i in range(2):
        name = f"f{i}_registered.png"
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name


@pytest.mark.parametrize("args, status, text", [
    (["--calib", "{missing}", "{frames}"], 3, "refused"),
    (["--calib", "{calib}", "{empty}"], 4, "no frames"),
    (["--calib", "{calib}", "{frames}", "--workers", "0"], 2, "--workers"),
    (["--calib", "{calib}", "{frames}", "--gap-fill", "--fill", "surface"], 2, "--gap-fill is --fill gap"),
    (["--calib", "{calib}", "{frames}", "--fill", "holes"], 2, "invalid choice: 'holes'"),
    (["--calib", "{calib}", "{frames}", "--depth-jump", "0.1"], 2, "--depth-jump needs --fill surface"),
    (["--calib", "{calib}", "{frames}", "--fill", "surface", "--depth-jump", "nan"], 2,
     "depth_jump must be a number of at least 0"),
], ids=["calibration", "no-frames", "workers", "gap-fill-and-surface", "unknown-fill", "jump-without-surface",
        "nan-jump"])
def test_refusals_before_any_cluster_starts(tmp_path, calib_text, args, status, text):
    (tmp_path / "empty").mkdir()
    (tmp_path / "frames").mkdir()
    quilm.io.write_depth_png(tmp_path / "frames" / "a_depth.png", np.ones((4, 4), np.uint16))
    values = {"missing": tmp_path / "none.txt", "frames": tmp_path / "frames",
              "empty": tmp_path / "empty", "calib": calib_text}
    result = run_script(*[a.format(**values) for a in args])
    assert result.returncode == status
    assert text in result.stderr


def descendants(pid):
    """Every process below `pid` (the cluster's nannies and workers)."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = set(), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.add(child)
            todo.append(child)
    return found


def writes_into(pid, folder):
    """Whether `pid` has a file open in `folder` (an unnamed temporary shows
    as "folder/#inode (deleted)")."""
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith(str(folder) + "/")
                   for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:  # gone meanwhile
        return False


def test_a_worker_killed_in_the_middle_of_a_frame(tmp_path, calib_text):
    # Frames whose ASCII clouds take a while to write.
    frames = tmp_path / "frames"
    frames.mkdir()
    for i in range(4):
        depth, color = make_scene(20 + i, width=640, height=480, color_size=(640, 480))
        quilm.io.write_depth_png(frames / f"f{i}_depth.png", depth)
        quilm.io.write_color_png(frames / f"f{i}_color.png", color)
    run_quilm_register("--calib", calib_text, "--dir", frames, "--out-dir", tmp_path / "tool", "--ply")

    out = tmp_path / "dask"
    out.mkdir()
    script = subprocess.Popen(script_command("--calib", calib_text, frames, "--out-dir", out, "--workers", 2,
                                             "--ply"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, OMP_NUM_THREADS="1"))
    killed, workers, looked = None, set(), 0.0
    deadline = time.monotonic() + 240
    while killed is None and script.poll() is None and time.monotonic() < deadline:
        if time.monotonic() - looked > 0.5:
            workers, looked = descendants(script.pid), time.monotonic()
        killed = next((pid for pid in workers if writes_into(pid, out)), None)
        if killed is not None:
            os.kill(killed, signal.SIGKILL)
        time.sleep(0.002)
    stdout, stderr = script.communicate(timeout=300)
    assert killed is not None, "no worker was caught writing; the test proves nothing\n" + stderr

    assert script.returncode == 0, stderr
    assert "1 worker lost during the run" in stderr
    assert "ran again on other workers: f" in stderr
    assert "\r" not in stderr  # no bar drawn into a pipe
    expected = sorted(os.listdir(tmp_path / "tool"))
    assert sorted(os.listdir(out)) == expected  # no temporary left beside them
    for name in expected:
        assert (out / name).read_bytes() == (tmp_path / "tool" / name).read_bytes(), name


def load_script_module():
    import importlib.util
    spec = importlib.util.spec_from_file_location("register_dataset", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_worker_keeps_one_registration_and_the_tables_of_a_few_sizes(tmp_path, calib_text):
    script = load_script_module()
    calibration = quilm.Calibration.from_text(calib_text)
    options = {"distortion": False, "fill": "gap", "depth_jump": None, "depth_unit": 1.0,
               "depth_range": None, "size": (80, 60), "ply": False, "binary_ply": False}
    for k in range(12):
        depth, _ = make_scene(k, width=40 + k, height=30 + k)
        quilm.io.write_depth_png(tmp_path / f"s{k}_depth.png", depth)
        script.register_frame(calibration, options, (f"s{k}", tmp_path / f"s{k}_depth.png", None), tmp_path)
    reg = script._registration["reg"]
    assert reg.depth_resolutions == [(40 + k, 30 + k) for k in range(11, 7, -1)]
    # Another run's options: its registration takes the place of the first.
    script.register_frame(calibration, dict(options, fill="surface"), ("s0", tmp_path / "s0_depth.png", None),
                          tmp_path)
    assert script._registration["reg"] is not reg and script._registration["reg"].fill == "surface"
