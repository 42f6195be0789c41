"""dorvakcam.stream(): a folder of frames replayed through the live path,
registered as quilm registers each frame, as arrays that share memory."""
import os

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
    ({}, RuntimeError, "capture from a camera"),
    ({"serial": "X1"}, RuntimeError, "capture from a camera"),
    ({"recording": "/nonexistent/rec"}, RuntimeError, "/nonexistent/rec"),
    ({"fill": "holes"}, ValueError, "fill must be one of"),
    ({"depth": (640, 480)}, TypeError, "(width, height, fps)"),
    ({"queue": 0}, ValueError, "queue"),
    ({"color_on_depth": "some"}, ValueError, "color_on_depth"),
    ({"depth_range": (5, 5)}, RuntimeError, "nearest depth"),
])
def test_refusals_name_the_argument(recording, kwargs, error, text):
    if "recording" not in kwargs and "serial" not in kwargs and kwargs:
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
