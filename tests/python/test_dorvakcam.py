"""The Python module dorvakcam against virtual cameras: each case runs in its
own interpreter with the preloaded virtual camera and a scene of its own."""
import json
import os
import pathlib
import re
import shlex
import shutil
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


# Helpers of every case: info() without the bytes (for JSON), and the
# attributes of a dorvakcam.Error.
PRELUDE = """
def text_only(info):
    return {k: v for k, v in info.items() if not k.endswith('_bytes')}
def fields(e):
    return {k: getattr(e, k) for k in ("code", "code_name", "failure", "usb_error", "usb_error_name", "serial", "path")}
"""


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
    # Backups, records of unfinished writes and writer locks stay in the
    # case's folder.
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700, exist_ok=True)
    env = dict(os.environ, LD_PRELOAD=preload, VCAM_SCENE=str(tmp_path / "cameras.scene"),
               XDG_STATE_HOME=str(tmp_path / "state"), XDG_RUNTIME_DIR=str(runtime))
    program = "import json, logging, dorvakcam\n" + PRELUDE + textwrap.dedent(code)
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    value = json.loads(result.stdout.strip().splitlines()[-1])
    return (value, result.stdout, result.stderr) if output else value


def test_cameras_lists_index_path_bus_address_status_and_serial(tmp_path):
    listed = run(tmp_path, """
        print(json.dumps([[c.index, c.path, c.bus, c.address, c.serial, c.status, c.reason]
                          for c in dorvakcam.cameras()]))
    """)
    # Indexes follow the bus's enumeration order, not the scene's.
    assert [c[0] for c in listed] == [0, 1]
    assert sorted(c[4] for c in listed) == ["DV2024B002", "DV2025A001"]
    assert sorted(c[1] for c in listed) == ["1-1", "1-2"]
    assert len({(c[2], c[3]) for c in listed}) == 2
    assert all(c[2] == 1 and c[3] > 0 and c[5:] == ["ok", None] for c in listed)
    other = run(tmp_path, "print(json.dumps(len(dorvakcam.cameras('12345678'))))")
    assert other == 0


# The camera at USB path 1-2 is held by another program (or cannot be
# opened): every other camera keeps its own location beside its serial
# number, and opening by that location reaches that camera.
UNUSABLE_MIDDLE = """
[camera]
serial = DV2025A001

[camera]
serial = DV2024B002
{fault}

[camera]
serial = DV2023C003
"""


@pytest.mark.parametrize("fault, status", [
    ("open_error = busy", "busy"),
    ("claim_failures = 100", "busy"),
    ("open_error = access", "access_denied"),
])
def test_an_unusable_camera_does_not_shift_the_others_locations(tmp_path, fault, status):
    result = run(tmp_path, """
        listed = dorvakcam.cameras()
        reached = {}
        for c in listed:
            if c.status == "ok":
                with dorvakcam.open(path=c.path) as cam:
                    info = cam.info()
                    reached[c.path] = [cam.serial, info["serial"], cam.bus, cam.address]
        print(json.dumps({"listed": [[c.path, c.bus, c.address, c.serial, c.status, c.reason] for c in listed],
                          "reached": reached}))
    """, UNUSABLE_MIDDLE.format(fault=fault))
    listed = {c[0]: c[1:] for c in result["listed"]}
    assert set(listed) == {"1-1", "1-2", "1-3"}
    assert listed["1-2"][2:4] == [None, status] and listed["1-2"][4]
    for path, (bus, address, serial, ok, reason) in listed.items():
        if path != "1-2":
            assert ok == "ok" and reason is None
            assert result["reached"][path] == [serial, serial, bus, address]
    assert sorted(listed[p][2] for p in ("1-1", "1-3")) == ["DV2023C003", "DV2025A001"]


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
            path = cam.path  # the burn copies the other camera's serial number too (force)
            backup = cam.burn(image, full_check=True, progress=steps.append, force=True)
        with dorvakcam.open(path=path) as cam:
            after = text_only(cam.info())
            again = cam.read_flash(0x20000)
        print(json.dumps({"steps": steps, "version": version, "after": after, "same": again == image,
                          "backup": backup}))
    """)
    assert result["backup"].startswith(str(tmp_path / "state" / "dorvakctl" / "backups" / "DV2024B002-"))
    steps = result["steps"]
    assert steps and steps[-1] == 1.0 and steps == sorted(steps) and all(0 <= s <= 1 for s in steps)
    assert result["after"]["firmware_version"] == result["version"]
    assert result["same"]


def test_set_strings_and_registers(tmp_path):
    result = run(tmp_path, """
        with dorvakcam.open(serial="DV2024B002") as cam:
            backup = cam.set_strings(serial="DV2026C003", product="Bench Camera", backup=BACKUP)
            cam.write_register(0x1100, 0x5A)
            value = cam.read_register(0x1100)
        with dorvakcam.open(serial="DV2026C003") as cam:
            info = text_only(cam.info())
        print(json.dumps({"value": value, "info": info, "backup": backup}))
    """.replace("BACKUP", repr(str(tmp_path / "t.bin"))))
    assert result["backup"] == str(tmp_path / "t.bin")
    assert (tmp_path / "t.bin").stat().st_size == 0x14000  # the parameter region
    assert result["value"] == 0x5A
    assert result["info"]["product"] == "Bench Camera"
    assert result["info"]["manufacturer"] == "Dorvak"  # unchanged


def test_failures_raise_the_cameras_own_error_naming_the_camera(tmp_path):
    # The second camera's flash refuses writes and one 4 KiB range of reads;
    # a third has an unknown flash.
    scene = SCENE.format(extra="unwritable = 0x0-0x3FFFF\nunreadable = 0x30000-0x30FFF\n\n"
                               "[camera]\nserial = DV2020Z009\nflash = unknown\n")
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
        with dorvakcam.open(serial="DV2024B002") as cam:
            for name, call in [("burn", lambda: cam.burn(image, full_check=False, keep_serial=True)),
                               ("read", lambda: cam.read_flash(0x40000))]:
                try:
                    call()
                except dorvakcam.Error as e:
                    out[name] = [str(e), fields(e)]
        with dorvakcam.open(serial="DV2020Z009") as cam:
            try:
                cam.burn(image)
            except dorvakcam.Error as e:
                out["unknown"] = [str(e), fields(e)]
        for kwargs in ({"serial": "nope"}, {"index": 7}, {"path": "9-9"}):
            try:
                dorvakcam.open(**kwargs)
            except dorvakcam.Error as e:
                out[str(kwargs)] = [str(e), fields(e)]
        print(json.dumps(out))
    """, scene)
    assert "8-byte pieces" in result["short"]
    assert "0 .. 0xFFFF" in result["register"]
    assert "31 characters" in result["long"]
    camera = {"serial": "DV2024B002", "path": "1-2"}
    usb_io = {"code": 0, "code_name": None, "failure": "usb", "usb_error": -1, "usb_error_name": "LIBUSB_ERROR_IO"}
    message, fields = result["burn"]
    # The camera's error, then what its flash holds (the protected flash took nothing).
    assert message == ("burning the firmware failed on camera DV2024B002 (USB path 1-2): "
                       "Input/Output Error (LIBUSB_ERROR_IO); nothing was written")
    assert fields == dict(usb_io, **camera)
    message, fields = result["read"]
    assert message.startswith("reading the flash at 0x30000 failed on camera DV2024B002 (USB path 1-2)")
    assert fields == dict(usb_io, **camera)
    message, fields = result["unknown"]
    assert "the flash did not identify itself" in message and "camera DV2020Z009" in message
    assert (fields["code"], fields["code_name"], fields["serial"]) == (10, "EC_UnKnowSerialFlashType", "DV2020Z009")
    not_found = {"code": 13, "code_name": "EC_NoFindDevice", "failure": "not_found", "usb_error": 0,
                 "usb_error_name": None}
    message, fields = result["{'serial': 'nope'}"]
    assert message == "no camera of 4e7a91c3 has the serial number 'nope'"
    assert fields == dict(not_found, serial="nope", path=None)
    message, fields = result["{'index': 7}"]
    assert message == "cannot open camera 7 of 4e7a91c3: no camera matches"
    assert fields == dict(not_found, serial=None, path=None)
    message, fields = result["{'path': '9-9'}"]
    assert message == "cannot open camera at USB path 9-9 of 4e7a91c3: no camera matches"
    assert fields == dict(not_found, serial=None, path="9-9")


# The same failure twice in a row is reported twice: each camera call sets
# the camera's own error (the SDK's process-wide code, never cleared, once
# made the second failure look like "no error code").
@pytest.mark.parametrize("name, scene, code", [
    ("open a busy camera", "[camera]\nserial = A\nopen_error = busy\n",
     "dorvakcam.open(path='1-1')"),
    ("open a camera held here", "[camera]\nserial = A\n",
     "held = dorvakcam.open(path='1-1')\nfor i in range(2):\n    calls.append(lambda: dorvakcam.open(path='1-1'))"),
    ("read unreadable flash", "[camera]\nserial = A\nunreadable = 0x30000-0x30FFF\n",
     "cam = dorvakcam.open(path='1-1')\nfor i in range(2):\n    calls.append(lambda: cam.read_flash(0x31000))"),
    ("burn onto a protected flash", "[camera]\nserial = A\nunwritable = 0x0-0x3FFFF\n",
     "cam = dorvakcam.open(path='1-1')\nimage = cam.read_flash(0x10000)\n"
     "for i in range(2):\n"
     "    calls.append(lambda: cam.burn(image, full_check=False, force=True, backup=False, adopt='none'))"),
])
def test_a_repeated_failure_is_reported_each_time(tmp_path, name, scene, code):
    if "calls.append" not in code:
        code = "for i in range(2):\n    calls.append(lambda: " + code + ")"
    result = run(tmp_path, "calls = []\n" + code + """
errors = []
for call in calls:
    try:
        call()
        errors.append(None)
    except dorvakcam.Error as e:
        errors.append([str(e), fields(e)])
print(json.dumps(errors))
""", scene)
    first, second = result
    assert first is not None and first == second, name
    assert first[1]["failure"] and (first[1]["code_name"] or first[1]["usb_error_name"]), first


def test_two_cameras_open_at_once(tmp_path):
    result = run(tmp_path, """
        import threading
        with dorvakcam.open(serial="DV2025A001") as a, dorvakcam.open(serial="DV2024B002") as b:
            listed = {c.path: [c.serial, c.status] for c in dorvakcam.cameras()}
            versions = [a.info()["firmware_version"], b.info()["firmware_version"],
                        a.info()["firmware_version"]]
            alone = [a.read_flash(0x20000), b.read_flash(0x20000)]
            together = [None, None]
            def read(i, cam):
                together[i] = cam.read_flash(0x20000)
            threads = [threading.Thread(target=read, args=(i, cam)) for i, cam in enumerate((a, b))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            a.write_register(0x1100, 0x11)
            b.write_register(0x1100, 0x22)
            registers = [a.read_register(0x1100), b.read_register(0x1100)]
            paths = [a.path, b.path]
        print(json.dumps({"listed": listed, "versions": versions, "registers": registers, "paths": paths,
                          "differ": alone[0] != alone[1], "same": together == alone}))
    """)
    assert "2.01.00" in result["versions"][0] and "1.02.03" in result["versions"][1]
    assert result["versions"][0] == result["versions"][2]
    assert result["registers"] == [0x11, 0x22]
    assert result["differ"] and result["same"]
    # Both are held here: listed as busy, with the serial numbers they carry.
    a, b = result["paths"]
    assert result["listed"] == {a: ["DV2025A001", "busy"], b: ["DV2024B002", "busy"]}


def test_ctrl_c_stops_a_read_and_leaves_the_camera_usable(tmp_path):
    result = run(tmp_path, """
        import os, signal
        steps = []
        def progress(f):
            steps.append(f)
            if len(steps) == 3:
                os.kill(os.getpid(), signal.SIGINT)
        with dorvakcam.open(serial="DV2025A001") as cam:
            try:
                cam.read_flash(0x20000, progress=progress)
                stopped = False
            except KeyboardInterrupt:
                stopped = True
            after = len(cam.read_flash(0x1000))
        print(json.dumps({"stopped": stopped, "steps": len(steps), "after": after}))
    """)
    assert result == {"stopped": True, "steps": 3, "after": 0x1000}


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
                "detach_while_streaming": lambda: cam.set_strings(product="X", detach_while_streaming="yes"),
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
        with dorvakcam.open(serial="DV2024B002") as cam:
            try:
                cam.read_flash(0x31000)
            except dorvakcam.Error:
                pass
        print(json.dumps({"records": records}))
    """, SCENE.format(extra="unreadable = 0x30000-0x30FFF\n"), output=True)
    value, out, err = result
    assert any(r.startswith("F3 error -1") for r in value["records"]), value["records"]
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
                try:
                    dorvakcam.open(serial=serial)  # held here: an error naming the camera
                except dorvakcam.Error as e:
                    print(e)
                    opened[name] += [repr(cam), str(e), e.serial]
        print(json.dumps({"listed": listed, "opened": opened}))
    """, HOSTILE, output=True)
    assert result["listed"] == [
        ["BAD\\xff\\xfe", "424144fffe",
         "CameraInfo(index=0, path='1-2', bus=1, address=3, serial='BAD\\xff\\xfe', status='ok')"],
        ["\x1b[31mRED", "1b5b33316d524544",
         "CameraInfo(index=1, path='1-1', bus=1, address=2, serial='\\x1b[31mRED', status='ok')"],
    ]
    assert "\x1b" not in out and "\x07" not in out
    held = "cannot open camera {} (USB path {}) of 4e7a91c3: it is open in this process (a dorvakcam.Camera not closed yet)"
    bad = ["BAD\\xff\\xfe", "424144fffe", "Dorvak RGB-D Camera", b"Dorvak RGB-D Camera".hex(),
           "Camera(serial='BAD\\xff\\xfe', path='1-2', bus=1, address=3)", held.format("BAD\\xff\\xfe", "1-2"),
           "BAD\\xff\\xfe"]
    red = ["\x1b[31mRED", "1b5b33316d524544", "\x1b]0;title\x07", "1b5d303b7469746c6507",
           "Camera(serial='\\x1b[31mRED', path='1-1', bus=1, address=2)", held.format("\\x1b[31mRED", "1-1"),
           "\x1b[31mRED"]
    assert result["opened"] == {"str": bad, "bytes": bad, "control": red, "shown": red}


# The table of what a serviced write refuses or does, shared with the
# library's and dorvakctl's tests.  Its first case is a set-strings backup
# of the parameter region burnt as a whole firmware (the erase would have
# lost the firmware beyond it); its third a set-strings on a table with one
# byte flipped (it would have been sealed under a fresh CRC).
SERVICE_CASES = json.loads((pathlib.Path(__file__).parents[1] / "servicing" / "cases.json").read_text())
# Shapes no camera takes are refused by the argument checks, before a camera is asked.
SHAPE_VERDICTS = ("DIC_NotWholePieces", "DIC_TooShort")


def service_scene(tmp_path):
    sections = []
    for name, camera in SERVICE_CASES["cameras"].items():
        sections.append("[camera]\nserial = {}\nrom_model = {}\nflash_file = {}\n".format(
            camera["serial"], camera["rom_model"], tmp_path / (name + ".flash")))
    return "\n".join(sections)


@pytest.mark.parametrize("case", SERVICE_CASES["cases"], ids=[c["name"] for c in SERVICE_CASES["cases"]])
def test_serviced_writes_refuse_what_the_tools_refuse(tmp_path, case):
    scene = service_scene(tmp_path)
    run(tmp_path, "print(json.dumps(len(dorvakcam.cameras())))", scene)  # the flash files are made
    flash = {name: (tmp_path / (name + ".flash")).read_bytes() for name in SERVICE_CASES["cameras"]}
    target_file = tmp_path / "target.flash"
    target = bytearray(flash["target"])
    for at in case.get("damage", []):
        target[int(at, 16)] ^= 0x01
    target_file.write_bytes(bytes(target))
    if "image" in case:
        spec = case["image"]
        image = bytearray(flash[spec["from"]][:int(spec["length"], 16)])
        for at in spec.get("flip", []):
            image[int(at, 16)] ^= 0x01
        (tmp_path / "image.bin").write_bytes(bytes(image))
    serial = SERVICE_CASES["cameras"]["target"]["serial"]
    call = {"burn": "cam.burn(image, **options)", "restore": "cam.restore(image, **options)",
            "set-strings": "cam.set_strings(**change, **options)"}[case["operation"]]
    result = run(tmp_path, """
        options = {options}
        change = {change}
        image = open({image!r}, "rb").read() if {has_image} else None
        with dorvakcam.open(serial={serial!r}) as cam:
            try:
                backup = {call}
                out = {{"outcome": "done", "backup": backup}}
            except dorvakcam.Error as e:
                out = {{"outcome": e.outcome, "refusal": e.refusal, "flash": e.flash, "message": str(e)}}
            except ValueError as e:
                out = {{"outcome": "refused", "refusal": "image", "message": str(e)}}
        with dorvakcam.open(path=cam.path) as cam:
            out["serial"] = cam.serial
        print(json.dumps(out))
    """.format(options=repr(case.get("options", {})), change=repr(case.get("change", {})),
               image=str(tmp_path / "image.bin"), has_image="image" in case, serial=serial, call=call), scene)
    expect = case["expect"]
    assert result["outcome"] == expect["outcome"], result
    if expect["outcome"] == "refused":
        assert result["refusal"] == expect["refusal"], result
        if expect.get("verdict") not in SHAPE_VERDICTS:
            assert expect["message"] in result["message"], result
            assert result["flash"] == "unchanged"
        assert target_file.read_bytes() == bytes(target), "nothing is written"
        assert result["serial"] == serial
    else:
        assert result["serial"] == expect["serial"]
        kept = pathlib.Path(result["backup"]).read_bytes()
        assert len(kept) == 0x40000 and kept == bytes(target)[:len(kept)], "the whole flash window, as it was"


def test_one_writer_per_camera_wait_false_raises(tmp_path):
    result = run(tmp_path, """
        import fcntl, os
        with dorvakcam.open(serial="DV2024B002") as cam:
            # Another writer holds the camera's lock.
            held = open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "dorvakcam-" + cam.path + ".lock"), "a")
            fcntl.flock(held, fcntl.LOCK_EX)
            try:
                cam.set_strings(product="Busy", wait=False)
                out = None
            except dorvakcam.Error as e:
                out = [e.outcome, e.flash, str(e)]
            fcntl.flock(held, fcntl.LOCK_UN)
            out.append(cam.set_strings(product="Free", wait=False, backup=False))
            out.append(cam.info()["product"])
        print(json.dumps(out))
    """)
    outcome, flash, message, backup, product = result
    assert (outcome, flash, backup, product) == ("busy", "unchanged", None, "Free")
    assert "another process" in message, message


def test_a_retry_after_a_failed_burn_keeps_the_first_backup(tmp_path):
    # The first burn fails half way; the retry, without the fault, names the
    # first attempt's backup, which restores the camera byte for byte.
    scene = "[camera]\nserial = DV2025A001\nflash_file = {}\n".format(tmp_path / "cam.flash")
    run(tmp_path, "print(json.dumps(len(dorvakcam.cameras())))", scene)
    original = (tmp_path / "cam.flash").read_bytes()
    image = bytearray(original)
    image[0x1000] ^= 0xFF
    (tmp_path / "image.bin").write_bytes(bytes(image))
    code = """
        image = open({image!r}, "rb").read()
        with dorvakcam.open(path="1-1") as cam:
            try:
                out = {{"backup": cam.burn(image, backup={first!r})}}
            except dorvakcam.Error as e:
                out = {{"flash": e.flash, "first": e.first_backup, "command": e.restore_command, "record": e.record}}
        print(json.dumps(out))
    """.format(image=str(tmp_path / "image.bin"), first=str(tmp_path / "first.bin"))
    failed = run(tmp_path, code, scene + "unwritable = 0x8000-0x8007\n")
    assert failed["flash"] == "partial" and failed["first"] == str(tmp_path / "first.bin")
    assert failed["command"].endswith("restore --adopt '{}' '{}'".format(failed["record"], tmp_path / "first.bin"))
    # The erase left the serial number unreadable: the retry names the
    # record the failure named.
    retry = code.replace(repr(str(tmp_path / "first.bin")), "None, adopt={!r}".format(failed["record"]))
    retried, _, err = run(tmp_path, retry, scene, output=True)
    assert retried["backup"] and retried["backup"] != str(tmp_path / "first.bin")
    assert str(tmp_path / "first.bin") + " holds the camera as it was before it and is kept" in err
    assert (tmp_path / "first.bin").read_bytes() == original


def test_ctrl_c_stops_a_burn_after_its_step_and_names_the_backup(tmp_path):
    result = run(tmp_path, """
        import os, signal
        with dorvakcam.open(serial="DV2024B002") as cam:
            original = cam.read_flash(0x40000)
            image = bytearray(original[:0x20000])
            image[0x1000] ^= 0xFF
            def interrupt(fraction):
                if fraction > 0.2:
                    os.kill(os.getpid(), signal.SIGINT)
            try:
                cam.burn(bytes(image), progress=interrupt)
                out = None
            except KeyboardInterrupt as e:
                out = {"message": str(e), "flash": e.flash, "command": e.restore_command, "first": e.first_backup,
                       "record": e.record}
            cam.restore(open(out["first"], "rb").read(), backup=False, adopt=out["record"])
            out["restored"] = cam.read_flash(0x40000) == original
        print(json.dumps(out))
    """)
    assert result["flash"] == "partial", result
    assert result["command"].endswith("restore --adopt '{}' '{}'".format(result["record"], result["first"]))
    assert result["command"] in result["message"] and "stopped by Ctrl-C" in result["message"]
    assert result["restored"]


# What a progress callback does cannot break a write: an exception it
# raises, or a call of the camera it reports on (refused with a clear
# error, never a wait for itself), stops the write after its current step;
# the exception comes out as the cause of a dorvakcam.Error with the
# write's account, whose restore command puts the camera back.
@pytest.mark.parametrize("callback, cause, says", [
    ("raise ValueError('the caller gave up')", "ValueError", "the caller gave up"),
    ("cam.info()", "RuntimeError", "cannot use the camera it reports on"),
])
def test_a_progress_callback_cannot_break_a_write(tmp_path, callback, cause, says):
    result = run(tmp_path, """
        with dorvakcam.open(serial="DV2024B002") as cam:
            original = cam.read_flash(0x40000)
            image = bytearray(original[:0x20000])
            image[0x1000] ^= 0xFF
            def progress(fraction):
                if fraction > 0.2:
                    {callback}
            try:
                cam.burn(bytes(image), progress=progress)
                out = None
            except dorvakcam.Error as e:
                out = {{"outcome": e.outcome, "flash": e.flash, "command": e.restore_command, "message": str(e),
                       "cause": type(e.__cause__).__name__, "cause_text": str(e.__cause__)}}
                cam.restore(open(e.first_backup, "rb").read(), backup=False, adopt=e.record)
            out["restored"] = cam.read_flash(0x40000) == original
            out["info"] = cam.info()["serial"]
        print(json.dumps(out))
    """.format(callback=callback))
    assert (result["outcome"], result["flash"]) == ("cancelled", "partial"), result
    assert result["command"] and result["command"] in result["message"], result
    assert (result["cause"], says in result["cause_text"]) == (cause, True), result
    assert result["restored"] and result["info"] == "DV2024B002", result


# The interpreter ends while a daemon thread burns with its own camera: the
# write stops after its current step, its record stays for the retry, and
# the process ends cleanly (it used to hang, abort in the C++ runtime or
# corrupt its heap).  Run a few times: the step the exit meets varies.
def test_the_interpreter_ends_safely_while_another_thread_writes(tmp_path):
    scene = "[camera]\nserial = DV2025A001\nflash_file = {}\n".format(tmp_path / "cam.flash")
    original = run(tmp_path, """
        with dorvakcam.open(path="1-1") as cam:
            print(json.dumps(list(cam.read_flash(0x40000))))
    """, scene)
    code = """
        import threading
        started = threading.Event()
        def burn():
            cam = dorvakcam.open(path="1-1")
            image = bytearray(cam.read_flash(0x40000))
            image[0x1000] ^= 0xFF
            cam.burn(bytes(image), progress=lambda fraction: started.set())
        threading.Thread(target=burn, daemon=True).start()
        started.wait(60)
        print(json.dumps("main thread ends"))
    """
    for attempt in range(3):
        shutil.rmtree(tmp_path / "state", ignore_errors=True)
        _, _, err = run(tmp_path, code, scene, output=True)
        for sign in ("terminate called", "misuse", "corrupt", "Fatal Python error"):
            assert sign not in err, err
        records = list((tmp_path / "state" / "dorvakctl" / "unfinished").glob("*.txt"))
        assert len(records) == 1, "the stopped write keeps its record"
        # Its backup puts the camera back.
        restored = run(tmp_path, """
            with dorvakcam.open(path="1-1") as cam:
                cam.restore(open({backup!r}, "rb").read(), backup=False, adopt={record!r})
                print(json.dumps(list(cam.read_flash(0x40000))))
        """.format(backup=backup_of(records[0]), record=str(records[0])), scene)
        assert restored == original


def backup_of(record):
    """The backup a record of an unfinished write names."""
    for line in record.read_text().splitlines():
        if line.startswith("backup_hex="):
            return bytes.fromhex(line[len("backup_hex="):]).decode()
    return None


# The table of writes cut off, retried and put back, shared with the
# library's and dorvakctl's tests (tests/servicing/retries.json), here made
# with dorvakcam: each advice a failed write carries is followed word for
# word with dorvakctl, as a user would type it, and every camera must end
# byte for byte as it began.
RETRIES = json.loads((pathlib.Path(__file__).parents[1] / "servicing" / "retries.json").read_text())


class RetryBed:
    """The scenario's cameras on bus 1, their flash kept in files between
    the runs, one camera refusing flash writes in a range when a write is
    to be cut off."""

    def __init__(self, tmp_path, scenario):
        self.tmp_path = tmp_path
        self.serials = [c["serial"] for c in scenario["cameras"]]
        self.plugged = list(range(len(self.serials)))
        self.plug(self.plugged)
        run(tmp_path, "print(json.dumps(len(dorvakcam.cameras())))", self.scene)  # the flash files come into being
        self.start, self.damage = [], []
        for c, camera in enumerate(scenario["cameras"]):
            flash = bytearray(self.flash_file(c).read_bytes())
            damage = [int(at, 16) for at in camera.get("damage", [])]
            for at in damage:
                flash[at] ^= 0x01
            self.flash_file(c).write_bytes(bytes(flash))
            self.start.append(bytes(flash))
            self.damage.append(damage)

    def flash_file(self, c):
        return self.tmp_path / "cam{}.flash".format(c)

    def plug(self, ports, cut=None, where=""):
        """The cameras `ports` from port 1 (None: another device there)."""
        self.plugged = ports
        sections = []
        for c in ports:
            if c is None:
                sections.append("[device]\nvid = 0x1d6b\npid = 0x0002\n")
                continue
            section = "[camera]\nserial = {}\nflash_file = {}\n".format(self.serials[c], self.flash_file(c))
            if c == cut:
                section += "unwritable = {}\n".format(where)
            sections.append(section)
        self.scene = "\n".join(sections)

    def path(self, c):
        return "1-{}".format(self.plugged.index(c) + 1)


def write_in_python(bed, tmp_path, c, operation, options):
    """The write of a step through dorvakcam; what it raised or returned,
    and what it logged."""
    kwargs = {"keep_serial": True} if options.get("keep_serial") else {}
    if options.get("adopt") == "none":
        kwargs["adopt"] = "none"
    image = tmp_path / "image.bin"
    if operation == "burn":
        data = bytearray(bed.start[c][:0x40000])
        data[0x1000] ^= 0xFF  # other code, the same table, whole
        for at in bed.damage[c]:
            data[at] ^= 0x01
        image.write_bytes(bytes(data))
        call = "cam.burn(open({!r}, 'rb').read(), **kwargs)".format(str(image))
    else:
        call = "cam.set_strings(product='PY', **kwargs)"
    code = """
        kwargs = {kwargs!r}
        with dorvakcam.open(path={path!r}) as cam:
            try:
                out = {{"outcome": "done", "backup": {call}}}
            except dorvakcam.Error as e:
                out = {{"outcome": e.outcome, "refusal": e.refusal, "advice": e.restore_command, "message": str(e)}}
        print(json.dumps(out))
    """
    result, _, err = run(tmp_path, code.format(kwargs=kwargs, path=bed.path(c), call=call), bed.scene, output=True)
    named = re.search(r"\(record ([^)]*)\)", result.get("message", ""))
    if options.get("adopt") == "as told" and result.get("refusal") == "unrecognised" and named:
        kwargs["adopt"] = named.group(1)
        result, _, err = run(tmp_path, code.format(kwargs=kwargs, path=bed.path(c), call=call), bed.scene,
                             output=True)
    return result, err


def follow_with_dorvakctl(bed, tmp_path, advice):
    words = shlex.split(advice)
    assert words[0] == "dorvakctl", advice
    env = dict(os.environ, LD_PRELOAD=(os.environ.get("LD_PRELOAD", "") + " " + PRELOAD).strip(),
               VCAM_SCENE=str(tmp_path / "cameras.scene"), XDG_STATE_HOME=str(tmp_path / "state"),
               XDG_RUNTIME_DIR=str(tmp_path / "run"))
    (tmp_path / "cameras.scene").write_text(bed.scene)
    return subprocess.run([os.environ["DORVAKCTL"]] + words[1:], capture_output=True, text=True, env=env,
                          timeout=300)


@pytest.mark.skipif("DORVAKCTL" not in os.environ, reason="dorvakctl not built")
@pytest.mark.parametrize("scenario", RETRIES["scenarios"], ids=[s["name"] for s in RETRIES["scenarios"]])
def test_every_advice_of_a_cut_write_puts_every_camera_back(tmp_path, scenario):
    bed = RetryBed(tmp_path, scenario)
    advice = {}  # what each camera's last cut write carried
    for n, step in enumerate(scenario["steps"]):
        where = "step {}: {}".format(n, step)
        if "plug" in step:
            bed.plug(step["plug"])
            continue
        if "follow" in step:
            c = step["follow"]
            assert advice.get(c), where + ": no advice to follow"
            done = follow_with_dorvakctl(bed, tmp_path, advice[c])
            assert done.returncode == 0, where + "\n" + advice[c] + "\n" + done.stderr
            assert bed.flash_file(c).read_bytes() == bed.start[c], where + ": the advice did not put it back"
            continue
        c, operation, cut = step["camera"], step["write"], step.get("cut", "")
        # Where the flash refuses a write: right after the erase, in the
        # middle of the image, or inside the parameter table.
        where_cut = "0x0-0x7" if cut == "erased" else "0x10100-0x10107" if operation == "set-strings" else "0x8000-0x8007"
        bed.plug(bed.plugged, c if cut else None, where_cut)
        before = bed.flash_file(c).read_bytes()
        result, err = write_in_python(bed, tmp_path, c, operation, step.get("options", {}))
        bed.plug(bed.plugged)
        expect = step.get("expect", {})
        outcome = expect.get("outcome", "cut" if cut else "done")
        if outcome == "cut":
            assert result["outcome"] in ("failed", "cancelled") and result["advice"], (where, result)
            assert result["advice"] in result["message"], (where, result)
            advice[c] = result["advice"]
        elif outcome == "refused":
            assert (result["outcome"], result["refusal"]) == ("refused", expect["refusal"]), (where, result)
            assert bed.flash_file(c).read_bytes() == before, where + ": a refused write changed the flash"
        else:
            assert result["outcome"] == "done", (where, result)
        if "message" in expect:
            assert expect["message"] in result.get("message", "") + err, (where, result, err)
        if "retry" in expect:
            assert ("of this camera did not finish" in result.get("message", "") + err) == expect["retry"], \
                (where, result, err)
    for c, start in enumerate(bed.start):
        assert bed.flash_file(c).read_bytes() == start, "camera {} is not as it was".format(c)
    unfinished = tmp_path / "state" / "dorvakctl" / "unfinished"
    assert not unfinished.exists() or not any(unfinished.iterdir()), "a record outlived its write"
