"""The Python module quilm against the C++ library and its tools."""
import logging
import os
import pickle
import threading

import numpy as np
import pytest

import quilm
from conftest import (COLOR_DIST, COLOR_K, DEPTH_DIST, DEPTH_K, ROTATION, TRANSLATION,
                      make_scene, run_quilm_register)

MODES = [pytest.param(d, f, id=f"{'distorted' if d else 'linear'}-{f}")
         for d in (False, True) for f in ("none", "gap", "surface")]
# How quilm-register is asked for each fill mode (gap fill by its older flag).
TOOL_FILL = {"none": [], "gap": ["--gap-fill"], "surface": ["--fill", "surface"]}


def calibration():
    return quilm.Calibration(depth_intrinsics=DEPTH_K, color_intrinsics=COLOR_K, rotation=ROTATION,
                             translation=TRANSLATION, depth_distortion=DEPTH_DIST,
                             color_distortion=COLOR_DIST)


# ---------------------------------------------------------------------------
# Calibration


def test_calibration_reads_back_what_it_was_given():
    cal = calibration()
    assert cal.depth_intrinsics == DEPTH_K
    assert cal.color_intrinsics == COLOR_K
    assert cal.translation == TRANSLATION
    assert cal.depth_distortion == DEPTH_DIST and cal.color_distortion == COLOR_DIST
    assert cal.rotation.dtype == np.float32 and cal.rotation.shape == (3, 3)
    np.testing.assert_array_equal(cal.rotation, np.array(ROTATION, np.float32))
    plain = quilm.Calibration(DEPTH_K, COLOR_K, np.eye(3), (0, 0, 0))
    assert plain.depth_distortion == (0.0,) * 5 == plain.color_distortion
    assert pickle.loads(pickle.dumps(cal)) == cal


def test_text_file_image_and_bytes_give_the_same_calibration(calib_text, tmp_path):
    from_text = quilm.Calibration.from_text(calib_text)
    assert from_text == calibration()
    image = bytes(6188 - 120) + from_text.to_record()
    (tmp_path / "calib.bin").write_bytes(image)
    assert quilm.Calibration.from_image(tmp_path / "calib.bin") == from_text
    assert quilm.Calibration.from_image(image) == from_text
    assert quilm.Calibration.from_image(bytearray(image)) == from_text


# Refused files and values: test_quilm_files.py, beside quilm-register.
def test_parameter_text_with_a_byte_order_mark_is_the_same_calibration(calib_text, tmp_path):
    marked = tmp_path / "marked.txt"
    marked.write_bytes(b"\xef\xbb\xbf" + calib_text.read_bytes())
    assert quilm.Calibration.from_text(marked) == quilm.Calibration.from_text(calib_text)


def test_calibration_arguments_of_the_wrong_shape_are_refused():
    with pytest.raises(ValueError, match="rotation"):
        quilm.Calibration(DEPTH_K, COLOR_K, np.eye(2), TRANSLATION)
    with pytest.raises(ValueError, match="depth_intrinsics must hold 4 numbers"):
        quilm.Calibration((1, 2, 3), COLOR_K, np.eye(3), TRANSLATION)


# ---------------------------------------------------------------------------
# Registration: the same bytes as quilm-register, which runs the C++ library.


def write_frame(folder, name, depth, color):
    folder.mkdir(exist_ok=True)
    quilm.io.write_depth_png(folder / f"{name}_depth.png", depth)
    quilm.io.write_color_png(folder / f"{name}_color.png", color)


@pytest.mark.parametrize("distortion, fill", MODES)
def test_register_and_point_cloud_equal_the_tool(tmp_path, calib_text, scene, distortion, fill):
    depth, color = scene
    write_frame(tmp_path / "in", "f", depth, color)
    flags = (["--distortion"] if distortion else []) + TOOL_FILL[fill]
    run_quilm_register("--calib", calib_text, "--dir", tmp_path / "in", "--out-dir", tmp_path / "tool",
                       "--ply", "--min-depth", "700", "--max-depth", "2000", *flags)

    reg = quilm.Registration(quilm.Calibration.from_text(calib_text), distortion=distortion,
                             fill=fill, depth_range=(700, 2000))
    out = reg.register(depth, color_size=(color.shape[1], color.shape[0]))
    assert out.dtype == np.uint16 and out.shape == color.shape[:2]
    np.testing.assert_array_equal(out, quilm.io.read_depth(tmp_path / "tool" / "f_registered.png"))
    quilm.io.write_depth_png(tmp_path / "mine.png", out)
    assert (tmp_path / "mine.png").read_bytes() == (tmp_path / "tool" / "f_registered.png").read_bytes()

    pts, rgb = reg.point_cloud(out, color)
    assert pts.dtype == np.float32 and rgb.dtype == np.uint8 and pts.shape == rgb.shape
    quilm.write_ply(tmp_path / "mine.ply", pts, rgb, binary=False)
    assert (tmp_path / "mine.ply").read_bytes() == (tmp_path / "tool" / "f.ply").read_bytes()


def test_out_is_written_in_place_and_checked(scene):
    depth, color = scene
    reg = quilm.Registration(calibration())
    out = np.full(color.shape[:2], 7, np.uint16)
    assert reg.register(depth, out=out) is out
    np.testing.assert_array_equal(out, reg.register(depth, color_size=(80, 60)))
    with pytest.raises(ValueError, match=r"shape \(h, w\) = \(60, 80\)"):
        reg.register(depth, color_size=(80, 60), out=np.zeros((60, 81), np.uint16))
    with pytest.raises(TypeError, match="uint16"):
        reg.register(depth, out=np.zeros((60, 80), np.int32))
    with pytest.raises(ValueError, match="C-contiguous"):
        reg.register(depth, out=np.zeros((80, 60), np.uint16).T)
    with pytest.raises(ValueError, match="larger than"):
        reg.register(depth, color_size=(65535, 65535))
    with pytest.raises(ValueError, match="share memory"):
        reg.register(depth, out=depth)


@pytest.mark.parametrize("bad, error", [
    (lambda d: d.astype(np.int32), TypeError),
    (lambda d: d.tolist(), TypeError),
    (lambda d: d[:, ::2], ValueError),
    (lambda d: d[0], ValueError),
    (lambda d: d[None], ValueError),
], ids=["int32", "list", "strided", "1d", "3d"])
def test_depth_that_would_need_a_copy_is_refused(scene, bad, error):
    depth, color = scene
    reg = quilm.Registration(calibration())
    with pytest.raises(error, match="depth must be"):
        reg.register(bad(depth))
    with pytest.raises(error, match="depth must be"):
        reg.color_on_depth(bad(depth), color)


def with_metadata(a):
    """The same values under a dtype that carries metadata: another object
    than np.dtype(np.uint16), the same values."""
    return a.view(np.dtype(a.dtype, metadata={"unit": "mm"}))


def test_arrays_whose_dtype_carries_metadata_are_accepted_everywhere(scene, tmp_path):
    depth, color = scene
    reg = quilm.Registration(calibration(), fill="surface")
    expected = reg.register(depth, color_size=(80, 60))
    np.testing.assert_array_equal(reg.register(with_metadata(depth), color_size=(80, 60)), expected)
    out = with_metadata(np.zeros((60, 80), np.uint16))
    reg.register(with_metadata(depth), out=out)
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_array_equal(reg.color_on_depth(with_metadata(depth), with_metadata(color)),
                                  reg.color_on_depth(depth, color))
    np.testing.assert_array_equal(reg.visible(with_metadata(depth), (80, 60)), reg.visible(depth, (80, 60)))
    pts, rgb = reg.point_cloud(with_metadata(expected), with_metadata(color))
    np.testing.assert_array_equal(pts, reg.point_cloud(expected, color)[0])
    quilm.write_ply(tmp_path / "cloud.ply", with_metadata(pts), with_metadata(rgb))
    quilm.io.write_depth_png(tmp_path / "depth.png", with_metadata(depth))
    quilm.io.write_color_png(tmp_path / "color.png", with_metadata(color))
    np.testing.assert_array_equal(quilm.io.read_depth(tmp_path / "depth.png"), depth)


@pytest.mark.parametrize("dtype", [">u2", "i2", "f2", [("a", "<u2")]], ids=["big_endian", "int16", "float16", "record"])
def test_values_of_another_kind_are_still_refused(scene, dtype):
    depth, _ = scene
    reg = quilm.Registration(calibration())
    with pytest.raises(TypeError, match="depth must be a C-contiguous uint16 array"):
        reg.register(depth.astype(dtype) if dtype != [("a", "<u2")] else depth.view(dtype))


def test_tables_of_the_sizes_used_last_are_kept(scene):
    depth, _ = scene
    reg = quilm.Registration(calibration())
    sizes = [(64 - k, 48 - k) for k in range(10)]
    for w, h in sizes:
        reg.register(np.ascontiguousarray(depth[:h, :w]), color_size=(80, 60))
    assert reg.depth_resolutions == [(w, h) for w, h in reversed(sizes)][:4]
    reg.register(np.ascontiguousarray(depth[:42, :58]), color_size=(80, 60))  # kept: becomes the last
    assert reg.depth_resolutions[0] == (58, 42)
    reg.discard_depth_resolution(58, 42)
    assert (58, 42) not in reg.depth_resolutions and len(reg.depth_resolutions) == 3
    with pytest.raises(ValueError, match="width must lie in 0 .. 65535"):
        reg.discard_depth_resolution(-1, 5)


# The child of a fork pool gets the parent's OpenMP runtime without its
# threads; with two of them the parent has a team to lose. The script runs
# in its own interpreter, since the runtime reads OMP_NUM_THREADS once.
FORK_POOL_SCRIPT = """
import multiprocessing, sys
import numpy as np
import quilm
sys.path.insert(0, {tests!r})
from conftest import make_scene
from test_quilm import calibration
depth, color = make_scene(3)
reg = quilm.Registration(calibration(), fill="surface")
expected = [reg.register(depth, color_size=(80, 60)) for _ in range(5)][-1]
hidden = reg.color_on_depth(depth, color)

def work(i):
    mine = quilm.Registration(calibration(), fill="surface")
    return (np.array_equal(reg.register(depth, color_size=(80, 60)), expected)
            and np.array_equal(mine.register(depth, color_size=(80, 60)), expected)
            and np.array_equal(reg.color_on_depth(depth, color), hidden))

with multiprocessing.get_context("fork").Pool(2) as pool:
    print(pool.map_async(work, range(4)).get(timeout=60))
"""


def test_a_fork_pool_works_after_a_call_in_the_parent():
    import subprocess
    import sys
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, OMP_NUM_THREADS="2")
    result = subprocess.run([sys.executable, "-c", FORK_POOL_SCRIPT.format(tests=tests)],
                            capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[True, True, True, True]"


def test_switches_change_between_frames(scene):
    depth, _ = scene
    reg = quilm.Registration(calibration())
    for distortion, gap_fill in [(True, False), (False, True), (True, True), (False, False)]:
        reg.distortion, reg.gap_fill = distortion, gap_fill
        fresh = quilm.Registration(calibration(), distortion=distortion, gap_fill=gap_fill)
        np.testing.assert_array_equal(reg.register(depth), fresh.register(depth))
    reg.depth_range = (900, 1600)
    assert reg.depth_range == (900.0, 1600.0)
    masked = np.where((depth >= 900) & (depth <= 1600), depth, 0).astype(np.uint16)
    np.testing.assert_array_equal(reg.register(depth), quilm.Registration(calibration()).register(masked))
    reg.depth_range = None
    assert reg.depth_range is None
    with pytest.raises(ValueError, match="below the maximum"):
        reg.depth_range = (5, 5)
    with pytest.raises(ValueError, match="positive"):
        reg.depth_unit = 0


def test_fill_modes_and_their_switches(scene):
    depth, _ = scene
    assert quilm.Registration(calibration()).fill == "none"
    assert quilm.Registration(calibration(), gap_fill=True).fill == "gap"
    reg = quilm.Registration(calibration(), fill="surface", depth_jump=0.1)
    assert (reg.fill, reg.gap_fill, reg.depth_jump) == ("surface", False, pytest.approx(0.1))
    surface = reg.register(depth, color_size=(80, 60))
    # On a colour grid twice as fine, surface fill closes the holes the
    # other modes leave between the points.
    fine = quilm.Calibration(depth_intrinsics=DEPTH_K, color_intrinsics=tuple(2 * k for k in COLOR_K),
                             rotation=ROTATION, translation=TRANSLATION)
    covered = {f: (quilm.Registration(fine, fill=f).register(depth, color_size=(160, 120)) != 0).sum()
               for f in ("none", "surface")}
    assert covered["surface"] > 3 * covered["none"]
    reg.gap_fill = True
    assert reg.fill == "gap"
    np.testing.assert_array_equal(reg.register(depth),
                                  quilm.Registration(calibration(), fill="gap").register(depth))
    reg.gap_fill = False
    assert reg.fill == "none"
    reg.fill = "surface"
    np.testing.assert_array_equal(reg.register(depth, color_size=(80, 60)), surface)
    with pytest.raises(ValueError, match="fill must be 'none', 'gap' or 'surface', not 'holes'"):
        reg.fill = "holes"
    with pytest.raises(ValueError, match="gap_fill=True is fill='gap'"):
        quilm.Registration(calibration(), gap_fill=True, fill="surface")
    for bad in (-0.01, float("nan")):
        with pytest.raises(ValueError, match="depth_jump must be a number of at least 0"):
            reg.depth_jump = bad
    assert reg.depth_jump == pytest.approx(0.1)


def test_one_registration_from_several_threads(scene):
    depth, _ = scene
    reg = quilm.Registration(calibration(), gap_fill=True)
    expected = reg.register(depth, color_size=(80, 60))
    results = [None] * 4

    def work(i):
        results[i] = [reg.register(depth, color_size=(80, 60)) for _ in range(20)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for frames in results:
        for out in frames:
            np.testing.assert_array_equal(out, expected)


# ---------------------------------------------------------------------------
# Colour on the depth grid and single points


def round_half_away(x):
    return np.where(x >= 0, np.floor(x + 0.5), np.ceil(x - 0.5))


@pytest.mark.parametrize("distortion", [False, True], ids=["linear", "distorted"])
@pytest.mark.parametrize("channels", [3, 4])
def test_color_on_depth_takes_the_pixel_each_point_lands_on(scene, distortion, channels):
    depth, color = scene
    if channels == 4:
        color = np.ascontiguousarray(np.dstack([color, color[..., :1] ^ 0x5A]))
    reg = quilm.Registration(calibration(), distortion=distortion, depth_range=(700, 2000))
    img = reg.color_on_depth(depth, color, occlusion=False)
    assert img.shape == depth.shape + (channels,) and img.dtype == np.uint8

    v, u = np.mgrid[0:depth.shape[0], 0:depth.shape[1]]
    uv = reg.project(u, v, depth)
    uc, vc = round_half_away(uv[..., 0]), round_half_away(uv[..., 1])
    h, w = color.shape[:2]
    kept = (depth != 0) & (depth >= 700) & (depth <= 2000) & (uc >= 0) & (uc < w - 1) & (vc >= 0) & (vc < h - 1)
    assert kept.sum() > depth.size // 2
    expected = np.zeros_like(img)
    expected[kept] = color[vc[kept].astype(int), uc[kept].astype(int)]
    np.testing.assert_array_equal(img, expected)


@pytest.mark.parametrize("distortion", [False, True], ids=["linear", "distorted"])
def test_color_on_depth_hides_what_the_colour_camera_cannot_see(scene, distortion):
    depth, color = scene
    reg = quilm.Registration(calibration(), distortion=distortion)
    seen = reg.visible(depth, color_size=(color.shape[1], color.shape[0]))
    assert seen.dtype == np.bool_ and seen.shape == depth.shape
    everything = reg.color_on_depth(depth, color, occlusion=False)
    hiding = reg.color_on_depth(depth, color)  # the default hides
    np.testing.assert_array_equal(hiding, np.where(seen[..., None], everything, 0))
    # The box at 800 mm hides a band of the wall beside it, points with
    # a depth that land on the colour image all the same.
    lands = everything.any(axis=2)
    assert 0 < (lands & ~seen).sum() < 0.2 * lands.sum()
    assert not (seen & ~lands).any()


def test_visible_defaults_to_the_depth_size_and_checks_its_arguments(scene):
    depth, _ = scene
    reg = quilm.Registration(calibration())
    np.testing.assert_array_equal(reg.visible(depth), reg.visible(depth, color_size=depth.shape[::-1]))
    with pytest.raises(TypeError, match="depth must be"):
        reg.visible(depth.astype(np.int32))
    with pytest.raises(ValueError, match="larger than"):
        reg.visible(depth, color_size=(65535, 65535))


def test_project_takes_scalars_and_arrays():
    reg = quilm.Registration(calibration())
    uc, vc = reg.project(10, 20, 1000)
    assert isinstance(uc, float)
    grid = reg.project(np.array([10, 11]), np.array([[20], [21]]), 1000)
    assert grid.shape == (2, 2, 2) and grid.dtype == np.float32
    assert tuple(grid[0, 0]) == (uc, vc)
    x, y, z = reg.project_point(DEPTH_K[2], DEPTH_K[3], 1000)
    assert abs(z - 1000) < 5 and abs(x - TRANSLATION[0]) < 10


# ---------------------------------------------------------------------------
# PLY files


def test_binary_ply_reads_back_in_open3d(tmp_path, scene):
    o3d = pytest.importorskip("open3d")
    depth, color = scene
    reg = quilm.Registration(calibration())
    pts, rgb = reg.point_cloud(reg.register(depth, color_size=(80, 60)), color)
    path = tmp_path / "cloud.ply"
    quilm.write_ply(path, pts, rgb, binary=True)
    assert b"format binary_little_endian 1.0\n" in path.read_bytes()[:64]
    cloud = o3d.io.read_point_cloud(str(path))
    np.testing.assert_array_equal(np.asarray(cloud.points), pts.astype(np.float64))
    np.testing.assert_array_equal(np.round(np.asarray(cloud.colors) * 255), rgb)


def test_ply_arrays_must_match(tmp_path):
    pts, rgb = np.zeros((1, 3), np.float32), np.zeros((1, 3), np.uint8)
    with pytest.raises(ValueError, match=r"\(N, 3\)"):
        quilm.write_ply(tmp_path / "x.ply", pts, np.zeros((2, 3), np.uint8))
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------
# Messages


def test_library_messages_go_to_the_logger(scene, capfd, caplog):
    depth, _ = scene
    caplog.set_level(logging.DEBUG, logger="quilm")
    reg = quilm.Registration(calibration())
    reg.register(depth)
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    timing = [r for r in caplog.records if r.name == "quilm" and "time costs" in r.getMessage()]
    assert timing and all(r.levelno == logging.DEBUG for r in timing)
