"""The Python module dorvakcam against virtual cameras: each case runs in its
own interpreter with the preloaded virtual camera and a scene of its own."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

PRELOAD = os.environ.get("VCAM_PRELOAD")
if not PRELOAD:
    pytest.skip("virtual camera not built", allow_module_level=True)

SCENE = """
[camera]
serial = DV2025A001
chip_id = 0xE1
rom_model = ROMM24
cus_ver = CV-2.01.00
day_ver = 2025031001
code_ver = V2010

[camera]
serial = DV2024B002
chip_id = 0xE1
rom_model = ROMM24
cus_ver = CV-1.02.03
day_ver = 2024061501
code_ver = V1234
{extra}
"""


# For the cases that print info() as JSON: its members without the bytes.
TEXT_ONLY = "def text_only(info): return {k: v for k, v in info.items() if not k.endswith('_bytes')}\n"


def run(tmp_path, code, scene=SCENE.format(extra=""), output=False):
    """Runs `code` against the scene (text, or bytes as the file holds them);
    it prints one JSON value, returned (with the whole standard output and
    error when `output`)."""
    scene_file = tmp_path / "cameras.scene"
    if isinstance(scene, bytes):
        scene_file.write_bytes(scene)
    else:
        scene_file.write_text(scene)
    # After the sanitizer runtime, when the suite runs under one.
    preload = (os.environ.get("LD_PRELOAD", "") + " " + PRELOAD).strip()
    env = dict(os.environ, LD_PRELOAD=preload, VCAM_SCENE=str(tmp_path / "cameras.scene"))
    program = "import json, logging, dorvakcam\n" + TEXT_ONLY + textwrap.dedent(code)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    value = json.loads(result.stdout.strip().splitlines()[-1])
    return (value, result.stdout, result.stderr) if output else value


def test_cameras_lists_index_bus_address_and_serial(tmp_path):
    listed = run(tmp_path, """
        print(json.dumps([[c.index, c.bus, c.address, c.serial] for c in dorvakcam.cameras()]))
    """)
    # Indexes follow the bus's enumeration order, not the scene's.
    assert [c[0] for c in listed] == [0, 1]
    assert sorted(c[3] for c in listed) == ["DV2024B002", "DV2025A001"]
    assert len({(c[1], c[2]) for c in listed}) == 2
    assert all(isinstance(c[1], int) and c[1] >= 0 and c[2] > 0 for c in listed)
    other = run(tmp_path, "print(json.dumps(len(dorvakcam.cameras('12345678'))))")
    assert other == 0


def test_open_by_serial_gives_that_cameras_info(tmp_path):
    info = run(tmp_path, """
        with dorvakcam.open(serial="DV2024B002") as cam:
            print(json.dumps(text_only(cam.info())))
    """)
    assert info["serial"] == "DV2024B002"
    assert "1.02.03" in info["firmware_version"]
    assert (info["vid"], info["pid"]) == (0x4E7A, 0x91C3)
    assert info["flash_family"] and info["product"]
    assert info["rom_size"] in (0x8000, 0x10000, 0x20000, 0x40000)  # bytes
    assert isinstance(info["chip"], int) and info["rom_model"]


def test_burn_with_progress_then_the_camera_runs_the_new_firmware(tmp_path):
    result = run(tmp_path, """
        with dorvakcam.open(serial="DV2025A001") as cam:
            image = cam.read_flash(0x20000)
            version = cam.info()["firmware_version"]
        steps = []
        with dorvakcam.open(serial="DV2024B002") as cam:
            index = cam.index  # the burn copies the other camera's serial number too
            cam.burn(image, full_check=True, progress=steps.append)
        with dorvakcam.open(index=index) as cam:
            after = text_only(cam.info())
            again = cam.read_flash(0x20000)
        print(json.dumps({"steps": steps, "version": version, "after": after, "same": again == image}))
    """)
    steps = result["steps"]
    assert steps and steps[-1] == 1.0 and steps == sorted(steps) and all(0 <= s <= 1 for s in steps)
    assert result["after"]["firmware_version"] == result["version"]
    assert result["same"]


def test_set_strings_and_registers(tmp_path):
    result = run(tmp_path, """
        with dorvakcam.open(serial="DV2024B002") as cam:
            cam.set_strings(serial="DV2026C003", product="Bench Camera")
            cam.write_register(0x1100, 0x5A)
            value = cam.read_register(0x1100)
        with dorvakcam.open(serial="DV2026C003") as cam:
            info = text_only(cam.info())
        print(json.dumps({"value": value, "info": info}))
    """)
    assert result["value"] == 0x5A
    assert result["info"]["product"] == "Bench Camera"
    assert result["info"]["manufacturer"] == "Dorvak"  # unchanged


def test_failures_raise_error_with_the_sdk_code(tmp_path):
    # The second camera's flash refuses writes; a third has an unknown flash.
    scene = SCENE.format(extra="unwritable = 0x0-0x3FFFF\n\n[camera]\nserial = DV2020Z009\nflash = unknown\n")
    result = run(tmp_path, """
        out = {}
        with dorvakcam.open(serial="DV2025A001") as cam:
            image = cam.read_flash(0x20000)
            for name, call in [("short", lambda: cam.burn(b"123")), ("register", lambda: cam.read_register(0x10000)),
                               ("long", lambda: cam.set_strings(serial="x" * 32))]:
                try:
                    call()
                except ValueError as e:
                    out[name] = str(e)
            try:
                dorvakcam.open(index=1)
            except dorvakcam.Error as e:
                out["twice"] = str(e)
        with dorvakcam.open(serial="DV2024B002") as cam:
            try:
                cam.burn(image, full_check=False)
            except dorvakcam.Error as e:
                out["burn"] = [str(e), e.code, e.code_name]
        with dorvakcam.open(serial="DV2020Z009") as cam:
            try:
                cam.burn(image)
            except dorvakcam.Error as e:
                out["unknown"] = [str(e), e.code, e.code_name]
        for kwargs in ({"serial": "nope"}, {"index": 7}):
            try:
                dorvakcam.open(**kwargs)
            except dorvakcam.Error as e:
                out[str(kwargs)] = [str(e), e.code]
        print(json.dumps(out))
    """, scene)
    assert "8-byte pieces" in result["short"]
    assert "0 .. 0xFFFF" in result["register"]
    assert "31 characters" in result["long"]
    assert "one at a time" in result["twice"]
    message, code, name = result["burn"]
    assert message.startswith("burning the firmware failed")
    assert "no error code" in message and (code, name) == (0, None)
    assert result["unknown"][1:] == [10, "EC_UnKnowSerialFlashType"]
    assert "'nope'" in result["{'serial': 'nope'}"][0]
    assert "no camera 7: 3 attached" == result["{'index': 7}"][0]


def test_argument_errors_of_an_open_camera_name_the_argument(tmp_path):
    result = run(tmp_path, """
        out = {}
        with dorvakcam.open(serial="DV2025A001") as cam:
            calls = {
                "size": lambda: cam.read_flash("4096"),
                "progress": lambda: cam.read_flash(4096, progress=5),
                "image": lambda: cam.burn("firmware.bin"),
                "full_check": lambda: cam.burn(bytes(0x168), full_check="yes"),
                "serial": lambda: cam.set_strings(serial=2026),
                "addr": lambda: cam.read_register(16.0),
                "value": lambda: cam.write_register(0x1100, "5A"),
            }
            for name, call in calls.items():
                try:
                    call()
                    out[name] = "accepted"
                except (TypeError, ValueError) as e:
                    out[name] = type(e).__name__ + ": " + str(e)
            out["after"] = cam.read_flash(8) == cam.read_flash(8)
        print(json.dumps(out))
    """)
    assert result.pop("after") is True
    for name, message in result.items():
        assert message.startswith("TypeError: " + name + " must be"), message
        assert "PYBIND11" not in message and "C++" not in message


def test_sdk_lines_go_to_the_logger(tmp_path):
    result = run(tmp_path, """
        records = []
        handler = logging.Handler()
        handler.emit = lambda r: records.append(r.getMessage())
        logging.getLogger("dorvakcam").addHandler(handler)
        logging.getLogger("dorvakcam").setLevel(logging.DEBUG)
        dorvakcam.cameras()
        print(json.dumps({"records": records}))
    """, output=True)
    value, out, err = result
    assert any("4e7a:91c3" in r for r in value["records"]), value["records"]
    assert out.count("\n") == 1 and err == ""  # the JSON line alone


# Serial numbers and strings with escape sequences and bytes that are not
# UTF-8: the listing still works, str values carry the undecodable bytes as
# \xNN (backslashreplace), the bytes come beside them, and repr() shows
# nothing a terminal would take as a control sequence.
HOSTILE = (b"[camera]\nserial = \x1b[31mRED\nproduct = \x1b]0;title\x07\n"
           b"[camera]\nserial = BAD\xff\xfe\n")


def test_text_from_a_camera_is_data(tmp_path):
    result, out, _ = run(tmp_path, r"""
        cameras = dorvakcam.cameras()
        for cam in cameras:
            print(cam)  # the README's loop
        listed = [[c.serial, c.serial_bytes.hex(), repr(c)] for c in cameras]
        opened = {}
        for name, serial in [("str", "BAD\\xff\\xfe"), ("bytes", b"BAD\xff\xfe"),
                             ("control", "\x1b[31mRED"), ("shown", "\\x1b[31mRED")]:
            with dorvakcam.open(serial=serial) as cam:
                info = cam.info()
                opened[name] = [info["serial"], info["serial_bytes"].hex(), info["product"],
                                info["product_bytes"].hex()]
        print(json.dumps({"listed": listed, "opened": opened}))
    """, HOSTILE, output=True)
    assert result["listed"] == [
        ["BAD\\xff\\xfe", "424144fffe", "CameraInfo(index=0, bus=1, address=3, serial='BAD\\xff\\xfe')"],
        ["\x1b[31mRED", "1b5b33316d524544", "CameraInfo(index=1, bus=1, address=2, serial='\\x1b[31mRED')"],
    ]
    assert "\x1b" not in out and "\x07" not in out
    bad = ["BAD\\xff\\xfe", "424144fffe", "Dorvak RGB-D Camera", b"Dorvak RGB-D Camera".hex()]
    red = ["\x1b[31mRED", "1b5b33316d524544", "\x1b]0;title\x07", "1b5d303b7469746c6507"]
    assert result["opened"] == {"str": bad, "bytes": bad, "control": red, "shown": red}
