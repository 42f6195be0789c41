"""quilm and quilm.io on the user's files, as quilm-register treats them: path
arguments, inputs that are not files, calibrations refused for the same
reasons, outputs written through the same writer (links followed, FIFOs
written in place)."""
import contextlib
import faulthandler
import math
import os
import pickle
import stat
import struct
import subprocess
import threading

import numpy as np
import pytest

import quilm
from conftest import COLOR_K, DEPTH_K, ROTATION, TRANSLATION, make_scene, quilm_register_path, run_quilm_register


@contextlib.contextmanager
def no_hang(seconds=30):
    """A call that blocks with the interpreter lock held cannot be timed out
    from Python: the process ends with every thread's traceback instead of
    hanging the suite."""
    faulthandler.dump_traceback_later(seconds, exit=True)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()


PTS, RGB = np.zeros((1, 3), np.float32), np.zeros((1, 3), np.uint8)
DEPTH, COLOR = np.ones((4, 6), np.uint16), np.zeros((4, 6, 3), np.uint8)

# Every path argument of quilm and quilm.io.
PATH_CALLS = {
    "Calibration.from_text": quilm.Calibration.from_text,
    "Calibration.from_image": quilm.Calibration.from_image,
    "write_ply": lambda p: quilm.write_ply(p, PTS, RGB),
    "io.read_depth": quilm.io.read_depth,
    "io.read_color": quilm.io.read_color,
    "io.write_depth_png": lambda p: quilm.io.write_depth_png(p, DEPTH),
    "io.write_color_png": lambda p: quilm.io.write_color_png(p, COLOR),
    "io.remove_stale_temporaries": quilm.io.remove_stale_temporaries,
}


# bytes given to from_image are the image itself, not a path.
PATH_RUNS = [pytest.param(call, encode, id=f"{name}-{encode.__name__}")
             for name, call in PATH_CALLS.items() for encode in (str, os.fsencode)
             if not (name == "Calibration.from_image" and encode is os.fsencode)]


@pytest.mark.parametrize("call, encode", PATH_RUNS)
def test_a_nul_byte_in_a_path_is_refused_before_anything_is_touched(tmp_path, call, encode):
    # The system would end the path at the NUL: "victim" would be read,
    # replaced or removed.
    victim = tmp_path / "victim"
    victim.write_bytes(b"the user's data")
    before = victim.stat()
    with pytest.raises(ValueError, match="embedded null byte"):
        call(encode(str(victim) + "\0.png"))
    assert os.listdir(tmp_path) == ["victim"]
    assert victim.read_bytes() == b"the user's data"
    assert victim.stat().st_mtime_ns == before.st_mtime_ns


# ---------------------------------------------------------------------------
# Inputs that are not files: refused at once, never waited on.

def make_kind(tmp_path, kind):
    if kind == "fifo":  # without a writer: opening it for reading would block
        os.mkfifo(tmp_path / "input")
    elif kind == "folder":
        (tmp_path / "input").mkdir()
    elif kind == "device":
        return "/dev/null"
    return tmp_path / "input"


KIND_REASONS = {"fifo": "is a FIFO, not a regular file", "folder": "is a directory, not a regular file",
                "device": "is a character device, not a regular file"}


@pytest.mark.parametrize("kind", KIND_REASONS)
@pytest.mark.parametrize("read", [quilm.io.read_depth, quilm.io.read_color], ids=["read_depth", "read_color"])
def test_image_readers_refuse_what_is_not_a_file(tmp_path, read, kind):
    with no_hang(), pytest.raises(ValueError, match=KIND_REASONS[kind]):
        read(make_kind(tmp_path, kind))


# ---------------------------------------------------------------------------
# Calibrations: one table of inputs, refused by quilm and by quilm-register
# for the same reason.

def image_with(**fields):
    """A calibration image: zeros, then the record of the test calibration
    with `fields` (record float index -> value) changed."""
    values = [*DEPTH_K, *COLOR_K, *(x for row in ROTATION for x in row), *TRANSLATION, *[0.0] * 10]
    for index, value in fields.items():
        values[int(index[1:])] = value
    return bytes(6188 - 120) + struct.pack("<30f", *values)


def text_with_zero_focal_length(path):
    from conftest import write_parameter_text
    write_parameter_text(path, (0.0, *DEPTH_K[1:]), COLOR_K, ROTATION, TRANSLATION, [0] * 5, [0] * 5)


# id: (formats, what to make, exception, reason in both messages)
CALIBRATION_CASES = {
    "image-of-zeros": (["image"], image_with(**{f"f{i}": 0.0 for i in range(30)}), ValueError,
                       "Too small depth focal length"),
    "image-of-nan-bytes": (["image"], b"\xff" * 6188, ValueError, "not a finite number"),
    "image-infinite-rotation": (["image"], image_with(f9=math.inf), ValueError, "not a finite number"),
    "image-tiny-colour-focal-length": (["image"], image_with(f4=1e-7), ValueError,
                                       "Too small color focal length"),
    "image-one-byte-long": (["image"], image_with() + b"\0", ValueError, "it is 6189 bytes, not 6188"),
    "image-one-byte-short": (["image"], image_with()[:-1], ValueError, "it is 6187 bytes, not 6188"),
    "text-zero-focal-length": (["text"], text_with_zero_focal_length, ValueError,
                               "Invalid Parameters: Too small depth focal length"),
    "text-truncated": (["text"], b"depth\n1 2 3\n", ValueError, "failed: the file ends"),
    "fifo": (["image", "text"], "fifo", ValueError, KIND_REASONS["fifo"]),
    "folder": (["image", "text"], "folder", ValueError, KIND_REASONS["folder"]),
    "device": (["image", "text"], "device", ValueError, KIND_REASONS["device"]),
    "missing": (["image", "text"], None, FileNotFoundError, "No such file or directory"),
}
CALIBRATION_RUNS = [pytest.param(fmt, *case, id=f"{name}-{fmt}")
                    for name, case in CALIBRATION_CASES.items() for fmt in case[0]]


def make_calibration(tmp_path, what):
    path = tmp_path / "calibration"
    if isinstance(what, bytes):
        path.write_bytes(what)
    elif isinstance(what, str):
        return make_kind(tmp_path, what)
    elif what is not None:
        what(path)
    return path


@pytest.mark.parametrize("fmt, formats, what, error, reason", CALIBRATION_RUNS)
def test_python_and_quilm_register_refuse_the_same_calibrations(tmp_path, fmt, formats, what, error, reason):
    path = make_calibration(tmp_path, what)
    load = quilm.Calibration.from_image if fmt == "image" else quilm.Calibration.from_text
    with no_hang(), pytest.raises(error) as refused:
        load(path)
    assert reason in str(refused.value)
    if isinstance(what, bytes) and fmt == "image":
        with pytest.raises(ValueError, match=reason):
            quilm.Calibration.from_image(what)

    quilm.io.write_depth_png(tmp_path / "d.png", np.full((8, 8), 1000, np.uint16))
    tool = subprocess.run([quilm_register_path(), "--calib", str(path), "--calib-format", fmt, "--depth",
                           str(tmp_path / "d.png"), "--out-dir", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=60)
    assert tool.returncode == 3, tool.stderr
    assert reason in tool.stderr


@pytest.mark.parametrize("changes, reason", [
    ({"depth_intrinsics": (0.0, *DEPTH_K[1:])}, "Too small depth focal length"),
    ({"color_intrinsics": (*COLOR_K[:1], -1e-7, *COLOR_K[2:])}, "Too small color focal length"),
    ({"translation": (math.nan, 0, 0)}, "not a finite number"),
    ({"color_distortion": (math.inf, 0, 0, 0, 0)}, "not a finite number"),
], ids=["depth-fx", "colour-fy", "nan-translation", "infinite-coefficient"])
def test_numbers_and_pickles_pass_the_same_checks(changes, reason):
    good = {"depth_intrinsics": DEPTH_K, "color_intrinsics": COLOR_K, "rotation": ROTATION,
            "translation": TRANSLATION}
    with pytest.raises(ValueError, match=reason):
        quilm.Calibration(**{**good, **changes})
    # A pickle carries the record; a spoilt one is refused as a file would be.
    record = bytearray(pickle.dumps(quilm.Calibration(**good)))
    at = record.index(struct.pack("<f", DEPTH_K[0]))
    record[at:at + 4] = struct.pack("<f", 0.0)
    with pytest.raises(ValueError, match="Too small depth focal length"):
        pickle.loads(bytes(record))


# ---------------------------------------------------------------------------
# Outputs: written as quilm-register writes them.

def test_outputs_follow_links_as_quilm_register_does(tmp_path, calib_text, scene):
    depth, color = scene
    (tmp_path / "in").mkdir()
    quilm.io.write_depth_png(tmp_path / "in" / "f_depth.png", depth)
    quilm.io.write_color_png(tmp_path / "in" / "f_color.png", color)
    for who in ("tool", "python"):
        (tmp_path / who).mkdir()
        (tmp_path / f"{who}-kept").mkdir()
        for name in ("f_registered.png", "f.ply"):
            (tmp_path / f"{who}-kept" / name).write_bytes(b"an earlier result")
            (tmp_path / who / name).symlink_to(tmp_path / f"{who}-kept" / name)

    run_quilm_register("--calib", calib_text, "--dir", tmp_path / "in", "--out-dir", tmp_path / "tool", "--ply")
    reg = quilm.Registration(quilm.Calibration.from_text(calib_text))
    registered = reg.register(depth, color_size=(color.shape[1], color.shape[0]))
    quilm.io.write_depth_png(tmp_path / "python" / "f_registered.png", registered)
    quilm.write_ply(tmp_path / "python" / "f.ply", *reg.point_cloud(registered, color), binary=False)

    for name in ("f_registered.png", "f.ply"):
        for who in ("tool", "python"):
            assert (tmp_path / who / name).is_symlink(), (who, name)
            assert sorted(os.listdir(tmp_path / f"{who}-kept")) == ["f.ply", "f_registered.png"]
        written = (tmp_path / "python-kept" / name).read_bytes()
        assert written != b"an earlier result"
        assert written == (tmp_path / "tool-kept" / name).read_bytes(), name


WRITERS = {
    "write_depth_png": lambda p: quilm.io.write_depth_png(p, make_scene(1)[0]),
    "write_color_png": lambda p: quilm.io.write_color_png(p, make_scene(1)[1]),
    "write_ply": lambda p: quilm.write_ply(p, np.ones((500, 3), np.float32), np.ones((500, 3), np.uint8)),
}


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS.keys())
def test_a_fifo_is_written_in_place_while_python_reads_it(tmp_path, write):
    # The reader is Python code: it runs only if the writer, waiting for it,
    # has released the interpreter lock.
    os.mkfifo(tmp_path / "pipe")
    received = []
    reader = threading.Thread(target=lambda: received.append((tmp_path / "pipe").read_bytes()))
    reader.start()
    with no_hang():
        write(tmp_path / "pipe")
        reader.join()
    write(tmp_path / "file")
    assert received == [(tmp_path / "file").read_bytes()]
    assert stat.S_ISFIFO(os.stat(tmp_path / "pipe").st_mode)
    assert sorted(os.listdir(tmp_path)) == ["file", "pipe"]


def test_folders_are_refused_and_stale_temporaries_removed(tmp_path):
    (tmp_path / "folder").mkdir()
    for write in WRITERS.values():
        with pytest.raises(OSError):
            write(tmp_path / "folder")
    # What a killed writer left on a file system without unnamed
    # temporaries; a file of another name stays.
    (tmp_path / ".f.ply.tmp-Ab3dE9").write_bytes(b"half a cloud")
    (tmp_path / "f.ply").write_bytes(b"a cloud")
    assert quilm.io.remove_stale_temporaries(tmp_path) == 1
    assert sorted(os.listdir(tmp_path)) == ["f.ply", "folder"]
    with pytest.raises(FileNotFoundError):
        quilm.io.remove_stale_temporaries(tmp_path / "missing")
