"""What both modules show a Python user before any camera or frame: readable
signatures and docstrings, versions, and argument errors in our words."""
import inspect

import numpy as np
import pytest

import dorvakcam
import quilm
import quilm.io
from conftest import COLOR_K, DEPTH_K, ROTATION, TRANSLATION


def public_callables():
    """(name, callable) of every public function, class and method."""
    for module in (quilm, quilm.io, dorvakcam):
        for name, value in vars(module).items():
            if name.startswith("_") or inspect.ismodule(value) or not callable(value):
                continue
            if isinstance(value, type) and issubclass(value, BaseException):
                continue  # an exception class: Python's own signature
            if not isinstance(value, type):
                yield f"{module.__name__}.{name}", value
                continue
            # A class is made by its __init__, or only by the module's
            # functions (dorvakcam.open) when it has none of its own.
            for member, attribute in vars(value).items():
                if callable(attribute) and (not member.startswith("_") or member == "__init__"):
                    yield f"{module.__name__}.{name}.{member}", getattr(value, member)


@pytest.mark.parametrize("name, function", list(public_callables()), ids=lambda x: x if isinstance(x, str) else "")
def test_every_callable_has_a_signature_and_a_docstring(name, function):
    signature = inspect.signature(function)  # raises where Python cannot read one
    assert "object" not in str(signature), f"{name}{signature}"
    assert inspect.getdoc(function), f"{name} has no docstring"


def test_help_shows_signature_and_text():
    text = pydoc_text(quilm.Registration.register)
    assert "register(self, depth, color_size=None, out=None)" in text
    assert "onto the colour grid" in text
    bound = quilm.Registration(calibration()).register
    assert str(inspect.signature(bound)) == "(depth, color_size=None, out=None)"


def pydoc_text(obj):
    import pydoc
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def test_versions_and_submodule():
    assert quilm.__version__ == dorvakcam.__version__
    assert all(part.isdigit() for part in quilm.__version__.split("."))
    assert quilm.io.read_depth is quilm.io.__dict__["read_depth"]
    from quilm.io import write_depth_png  # noqa: F401  (importable by name)


def calibration():
    return quilm.Calibration(DEPTH_K, COLOR_K, ROTATION, TRANSLATION)


DEPTH = np.zeros((48, 64), np.uint16)
HUGE_DEPTH = np.zeros((8193, 8193), np.uint16)
PTS = np.zeros((1, 3), np.float32)
RGB = np.zeros((1, 3), np.uint8)

# (call, exception, words the message must hold). No camera is needed: each
# argument is checked before the SDK is opened.
BAD_ARGUMENTS = [
    ("color_size float", lambda r: r.register(DEPTH, color_size=(640.5, 480)), TypeError,
     "color_size width must be an integer, not float"),
    ("color_size str", lambda r: r.register(DEPTH, color_size="640x480"), TypeError,
     "color_size must be (width, height)"),
    ("color_size one item", lambda r: r.register(DEPTH, color_size=(640,)), ValueError, "not 1 items"),
    ("color_size negative", lambda r: r.register(DEPTH, color_size=(-1, 480)), ValueError, "0 .. 65535"),
    ("color_size too large", lambda r: r.register(DEPTH, color_size=(65535, 65535)), ValueError,
     "color_size 65535 x 65535 is larger than the 67108864 pixels"),
    # Without color_size the colour image takes the depth image's size
    # (np.zeros leaves the pages of this one unallocated until written).
    ("depth too large to register", lambda r: r.register(HUGE_DEPTH), ValueError,
     "the colour image (the depth image's size, 8193 x 8193, as color_size is None) is larger than"),
    ("depth too large to test", lambda r: r.visible(HUGE_DEPTH), ValueError,
     "the depth image's size, 8193 x 8193"),
    ("calibration", lambda r: quilm.Registration("calib.txt"), TypeError,
     "calibration must be a quilm.Calibration, not str"),
    ("distortion", lambda r: quilm.Registration(calibration(), distortion="yes"), TypeError,
     "distortion must be True or False"),
    ("depth_unit", lambda r: quilm.Registration(calibration(), depth_unit="1"), TypeError,
     "depth_unit must be a number, not str"),
    ("gap_fill setter", lambda r: setattr(r, "gap_fill", None), TypeError, "gap_fill must be True or False"),
    ("depth_unit setter", lambda r: setattr(r, "depth_unit", [1.0]), TypeError, "depth_unit must be a number"),
    ("binary", lambda r: quilm.write_ply("x.ply", PTS, RGB, binary="no"), TypeError, "binary must be True or False"),
    ("write_ply path", lambda r: quilm.write_ply(7, PTS, RGB), TypeError, "path must be a path"),
    ("from_text path", lambda r: quilm.Calibration.from_text(None), TypeError, "path must be a path"),
    ("read_depth path", lambda r: quilm.io.read_depth(3.5), TypeError, "path must be a path"),
    ("cameras vidpid", lambda r: dorvakcam.cameras(0x4E7A91C3), TypeError, "vidpid must be a str, not int"),
    ("open serial", lambda r: dorvakcam.open(serial=2024), TypeError, "serial must be a str or bytes, not int"),
    ("open index", lambda r: dorvakcam.open(index="0"), TypeError, "index must be an integer, not str"),
    ("open index bool", lambda r: dorvakcam.open(index=True), TypeError, "index must be an integer, not bool"),
    ("open vidpid", lambda r: dorvakcam.open(vidpid="4e7a"), ValueError, "8 hexadecimal digits"),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS])
def test_argument_errors_name_the_argument(tmp_path, monkeypatch, call, error, words):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        call(quilm.Registration(calibration()))
    message = str(raised.value)
    assert words in message
    assert "PYBIND11" not in message and "C++" not in message and "incompatible function" not in message
    assert not (tmp_path / "x.ply").exists()


def test_flags_take_numpy_bools_and_integers():
    reg = quilm.Registration(calibration(), distortion=np.bool_(True), gap_fill=1)
    assert reg.distortion and reg.gap_fill
    reg.gap_fill = 0
    assert not reg.gap_fill
    assert reg.register(DEPTH, color_size=(np.int64(80), 60)).shape == (60, 80)
