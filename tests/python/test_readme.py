"""The README's Open3D example, run as written on a small scene."""
import pathlib
import re

import numpy as np
import pytest

import quilm
from conftest import make_scene

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example():
    text = README.read_text()
    block = re.search(r"<!-- open3d-example[^>]*-->\n```python\n(.*?)```", text, re.S)
    assert block, "the README has no Open3D example"
    return block.group(1)


def test_open3d_example_runs_on_our_arrays(tmp_path, monkeypatch, calib_text):
    pytest.importorskip("open3d")
    depth, color = make_scene(7)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "calib.txt").write_bytes(calib_text.read_bytes())
    quilm.io.write_depth_png("frame_depth.png", depth)
    quilm.io.write_color_png("frame_color.png", color)
    scope = {}
    exec(compile(example(), "README.md", "exec"), scope)
    cloud, rgbd, pinhole, pts = scope["cloud"], scope["rgbd"], scope["pinhole"], scope["pts"]
    assert len(cloud.points) == len(pts) > 0
    # The RGBD image holds the registered depth in metres, on the colour grid.
    registered = scope["registered"]
    assert np.asarray(rgbd.depth).shape == registered.shape == color.shape[:2]
    np.testing.assert_allclose(np.asarray(rgbd.depth), registered / 1000.0, rtol=1e-6)
    assert pinhole.width == color.shape[1] and pinhole.height == color.shape[0]
