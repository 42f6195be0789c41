"""dorvakcam.stream(): a folder of frames replayed through the live path,
registered as quilm registers each frame, as arrays that share memory; and
a camera's video nodes (the virtual camera's, under their preload)."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import dorvakcam
import quilm
import quilm.io
from conftest import make_scene

FRAMES = 4


@pytest.fixture
def recording(tmp_path, calib_text):
    folder = tmp_path / "rec"
    folder.mkdir()
    (folder / "calibration.txt").write_bytes(calib_text.read_bytes())
    for i in range(FRAMES):
        depth, color = make_scene(10 + i)
        quilm.io.write_depth_png(folder / f"f{i}_depth.png", depth)
        quilm.io.write_color_png(folder / f"f{i}_color.png", color)
    return folder


@pytest.mark.parametrize("fill", ["none", "gap", "surface"])
@pytest.mark.parametrize("distortion", [False, True])
def test_every_pair_registers_as_quilm_does(recording, fill, distortion):
    reg = quilm.Registration(quilm.Calibration.from_text(recording / "calibration.txt"), distortion=distortion,
                             fill=fill)
    with dorvakcam.stream(recording=recording, fill=fill, distortion=distortion, realtime=False,
                          full_queue="hold", color_on_depth="visible") as s:
        pairs = list(s)
        counters = s.counters()
    assert [p.index for p in pairs] == list(range(FRAMES))
    for i, p in enumerate(pairs):
        depth, color = make_scene(10 + i)
        np.testing.assert_array_equal(p.depth, depth)
        np.testing.assert_array_equal(p.color, color)
        assert p.color_format == "rgb24"
        np.testing.assert_array_equal(p.registered, reg.register(depth, color_size=(80, 60)))
        assert p.color_on_depth.shape == (48, 64, 3)
        assert p.depth_sequence == p.color_sequence == i
    assert counters["paired"] == counters["delivered"] == FRAMES
    assert counters["unpaired_depth"] == counters["dropped_by_pipeline"] == 0


def test_arrays_share_the_frames_memory_and_outlive_the_stream(recording):
    with dorvakcam.stream(recording=recording, realtime=False, full_queue="hold") as s:
        first = next(s)
    depth, registered = first.depth, first.registered
    del first, s
    # The frame's own buffer, read-only; the registered image is the pair's.
    assert not depth.flags.writeable and not depth.flags.owndata
    assert registered.flags.writeable and not registered.flags.owndata
    np.testing.assert_array_equal(depth, make_scene(10)[0])
    registered[0, 0] = 7


def test_latency_and_counters_after_the_end(recording):
    s = dorvakcam.stream(recording=recording, realtime=False, full_queue="hold")
    assert sum(1 for _ in s) == FRAMES
    latency = s.latency()
    assert latency["count"] == FRAMES and latency["median_ms"] <= latency["p99_ms"] <= latency["max_ms"]
    s.close()


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, ValueError, "give one source"),
    ({"serial": "X1"}, ValueError, "a camera needs calibration="),
    ({"recording": "/nonexistent/rec"}, RuntimeError, "/nonexistent/rec"),
    ({"fill": "holes"}, ValueError, "fill must be one of"),
    ({"depth": (640, 480)}, TypeError, "(width, height, fps)"),
    ({"queue": 0}, ValueError, "queue"),
    ({"color_on_depth": "some"}, ValueError, "color_on_depth"),
    ({"depth_range": (5, 5)}, RuntimeError, "nearest depth"),
    ({"serial": "X1", "recording": "REC"}, ValueError, "give one source"),
])
def test_refusals_name_the_argument(recording, kwargs, error, text):
    if kwargs.get("recording") == "REC" or ("recording" not in kwargs and "serial" not in kwargs and kwargs):
        kwargs = dict(kwargs, recording=recording)
    with pytest.raises(error, match=None) as raised:
        dorvakcam.stream(**kwargs)
    assert text in str(raised.value)


def test_a_recording_without_calibration_needs_one(recording, calib_text):
    os.remove(recording / "calibration.txt")
    with pytest.raises(RuntimeError, match="calibration"):
        dorvakcam.stream(recording=recording)
    with dorvakcam.stream(recording=recording, calibration=calib_text, realtime=False, full_queue="hold") as s:
        assert len(list(s)) == FRAMES


V4L2_PRELOAD = os.environ.get("VCAM_V4L2_PRELOAD")
CAMERA_SCENE = """
[camera]
serial = CAM1
usb_path = 2-3
depth_modes = Z16 64x48@60
color_modes = YUYV 80x60@60, MJPEG 80x60@30
"""


def run_under_the_video_nodes(tmp_path, program):
    """Runs program in a Python whose video nodes are the virtual camera's
    (the preload must be there when the process starts); returns its JSON."""
    (tmp_path / "camera.scene").write_text(CAMERA_SCENE)
    preload = (os.environ.get("LD_PRELOAD", "") + " " + V4L2_PRELOAD).strip()
    env = dict(os.environ, LD_PRELOAD=preload, VCAM_V4L2_SCENE=str(tmp_path / "camera.scene"),
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(program)], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.skipif(not V4L2_PRELOAD, reason="the virtual camera's video nodes are not built")
def test_a_camera_streams_pairs_that_belong_together(tmp_path, calib_text):
    seen = run_under_the_video_nodes(tmp_path, f"""
        import json, dorvakcam
        out = {{}}
        with dorvakcam.stream(serial="CAM1", path="2-3", depth=(64, 48, 60), color=(80, 60, 60),
                              calibration={str(calib_text)!r}, fill="surface", full_queue="hold") as s:
            # A pair's frames are the driver's buffers: each is let go
            # before the next is taken, as a live viewer does.
            out["sequences"] = []
            for _ in range(10):
                p = next(s)
                out["sequences"].append([p.depth_sequence, p.color_sequence])
            out["shapes"] = [list(p.depth.shape), list(p.registered.shape), list(p.color.shape)]
            out["format"] = p.color_format
            out["clock"] = p.time_source
            del p
            out["counters"] = s.counters()
        # The first stream, closed, has let the nodes go.
        with dorvakcam.stream(index=0, calibration={str(calib_text)!r}) as s:
            out["default_modes"] = [list(next(s).depth.shape), next(s).color_format]
        errors = []
        for kwargs in [dict(serial="NOPE"), dict(index=0, depth=(640, 480, 30)), dict(index=0, color=(80, 60, 29.97))]:
            try:
                dorvakcam.stream(calibration={str(calib_text)!r}, **kwargs)
                errors.append(None)
            except (RuntimeError, ValueError) as e:
                errors.append(type(e).__name__ + ": " + str(e))
        out["errors"] = errors
        print(json.dumps(out))
        """)
    # The virtual camera's depth and colour frame k are taken together.
    assert all(d == c for d, c in seen["sequences"]), seen["sequences"]
    assert seen["shapes"] == [[48, 64], [60, 80], [60, 160]]
    assert seen["format"] == "yuyv" and seen["clock"] == "camera_clock"
    assert seen["counters"]["paired"] >= 10
    # Nothing asked: the nodes' closest modes to the defaults, MJPEG first.
    assert seen["default_modes"] == [[48, 64], "mjpeg"]
    nope, no_mode, fractional = seen["errors"]
    assert nope.startswith("RuntimeError") and "serial CAM1" in nope
    assert no_mode.startswith("RuntimeError") and "/dev/video0: no mode 640x480" in no_mode
    assert fractional.startswith("ValueError") and "whole frames per second" in fractional


@pytest.mark.skipif(not V4L2_PRELOAD, reason="the virtual camera's video nodes are not built")
def test_a_caller_who_keeps_every_pair_is_told_the_camera_stalled(tmp_path, calib_text):
    # Each pair holds the driver's buffers: a list of them leaves the camera
    # none to fill. The iteration used to end there as if the stream were
    # over; it now says that the camera stalled, and why.
    seen = run_under_the_video_nodes(tmp_path, f"""
        import json, dorvakcam
        kept = []
        with dorvakcam.stream(serial="CAM1", depth=(64, 48, 60), color=(80, 60, 60),
                              calibration={str(calib_text)!r}, timeout=1.0) as s:
            try:
                for pair in s:
                    kept.append(pair)
                out = {{"ended": len(kept)}}
            except TimeoutError as e:
                out = {{"timeout": str(e), "kept": len(kept)}}
        print(json.dumps(out))
        """)
    assert "timeout" in seen, seen
    assert "no pair within 1 s" in seen["timeout"] and "keep copies" in seen["timeout"]
