"""The camera SDK: cameras, information, flash, firmware, descriptor strings, registers."""
import os
from types import TracebackType
from typing import Callable, Iterator, List, Literal, Optional, Tuple, Type, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str

class Error(RuntimeError):
    """A camera operation failed, with the camera's own error and the camera."""
    code: int
    code_name: Optional[str]
    failure: Optional[str]
    usb_error: int
    usb_error_name: Optional[str]
    serial: Optional[str]
    path: Optional[str]
    outcome: Optional[str]
    refusal: Optional[str]
    flash: Optional[str]
    backup: Optional[str]
    first_backup: Optional[str]
    restore_command: Optional[str]
    record: Optional[str]

class _Info(TypedDict):
    path: str
    bus: int
    address: int
    chip: Optional[int]
    rom_model: Optional[str]
    rom_version: Optional[int]
    rom_size: Optional[int]
    flash_family: Optional[str]
    firmware_version: Optional[str]
    vid: Optional[int]
    pid: Optional[int]
    serial: Optional[str]
    serial_bytes: Optional[bytes]
    product: Optional[str]
    product_bytes: Optional[bytes]
    manufacturer: Optional[str]
    manufacturer_bytes: Optional[bytes]
    string3: Optional[str]
    string3_bytes: Optional[bytes]
    interface: Optional[str]
    interface_bytes: Optional[bytes]

_Progress = Optional[Callable[[float], object]]
_Buffer = Union[bytes, bytearray, memoryview]
# None: a new file in the backup folder; False: no backup; a path: that new file.
_Backup = Union[None, Literal[False], str, "os.PathLike[str]"]

class CameraInfo:
    """An attached camera, as cameras() found it."""
    @property
    def index(self) -> int: ...
    @property
    def path(self) -> str: ...
    @property
    def bus(self) -> int: ...
    @property
    def address(self) -> int: ...
    @property
    def status(self) -> str: ...
    @property
    def reason(self) -> Optional[str]: ...
    @property
    def serial(self) -> Optional[str]: ...
    @property
    def serial_bytes(self) -> Optional[bytes]: ...

def cameras(vidpid: str = "4e7a91c3") -> List[CameraInfo]: ...

class Camera:
    """An open camera; use it in a with statement."""
    @property
    def serial(self) -> Optional[str]: ...
    @property
    def serial_bytes(self) -> Optional[bytes]: ...
    @property
    def path(self) -> str: ...
    @property
    def bus(self) -> int: ...
    @property
    def address(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Camera: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def close(self) -> None: ...
    def info(self) -> _Info: ...
    def read_flash(self, size: int, progress: _Progress = None) -> bytes: ...
    def burn(
        self,
        image: _Buffer,
        full_check: bool = True,
        progress: _Progress = None,
        *,
        backup: _Backup = None,
        force: bool = False,
        new_serial: Optional[str] = None,
        keep_serial: bool = False,
        wait: bool = True,
        adopt: Optional[Union[str, os.PathLike[str]]] = None,
        detach_while_streaming: bool = False,
    ) -> Optional[str]: ...
    def restore(
        self,
        image: _Buffer,
        full_check: bool = True,
        progress: _Progress = None,
        *,
        backup: _Backup = None,
        force: bool = False,
        new_serial: Optional[str] = None,
        keep_serial: bool = False,
        wait: bool = True,
        adopt: Optional[Union[str, os.PathLike[str]]] = None,
        detach_while_streaming: bool = False,
    ) -> Optional[str]: ...
    def set_strings(
        self,
        *,
        serial: Optional[str] = None,
        product: Optional[str] = None,
        manufacturer: Optional[str] = None,
        backup: _Backup = None,
        force: bool = False,
        wait: bool = True,
        adopt: Optional[Union[str, os.PathLike[str]]] = None,
        detach_while_streaming: bool = False,
    ) -> Optional[str]: ...
    def read_register(self, addr: int) -> int: ...
    def write_register(self, addr: int, value: int) -> None: ...

def open(
    *,
    serial: Union[str, bytes, None] = None,
    path: Optional[str] = None,
    index: Optional[int] = None,
    vidpid: str = "4e7a91c3",
) -> Camera: ...

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Mode = Tuple[int, int, float]

class StreamPair:
    """A pair of depth and colour frames from stream(), registered."""
    @property
    def index(self) -> int: ...
    @property
    def depth(self) -> npt.NDArray[np.uint16]: ...
    @property
    def color(self) -> npt.NDArray[np.uint8]: ...
    @property
    def color_format(self) -> Literal["rgb24", "yuyv", "mjpeg"]: ...
    @property
    def registered(self) -> Optional[npt.NDArray[np.uint16]]: ...
    @property
    def color_rgb(self) -> Optional[npt.NDArray[np.uint8]]: ...
    @property
    def color_on_depth(self) -> Optional[npt.NDArray[np.uint8]]: ...
    @property
    def depth_time_ns(self) -> int: ...
    @property
    def color_time_ns(self) -> int: ...
    @property
    def depth_sequence(self) -> int: ...
    @property
    def color_sequence(self) -> int: ...
    @property
    def time_source(self) -> Literal["camera_clock", "host_monotonic"]: ...
    @property
    def latency_ms(self) -> float: ...

class _Counters(TypedDict):
    captured_depth: int
    captured_color: int
    paired: int
    lost_by_driver_depth: int
    lost_by_driver_color: int
    dropped_by_pipeline: int
    unpaired_depth: int
    unpaired_color: int
    delivered: int
    failed: int

class _Latency(TypedDict):
    count: int
    median_ms: float
    p99_ms: float
    max_ms: float
    register_median_ms: float

class Stream:
    """Pairs registered as they arrive: an iterator and a context manager."""
    def __enter__(self) -> Stream: ...
    def __exit__(self, *args: object) -> None: ...
    def __iter__(self) -> Iterator[StreamPair]: ...
    def __next__(self) -> StreamPair: ...
    def close(self) -> None: ...
    def counters(self) -> _Counters: ...
    def latency(self) -> _Latency: ...

def stream(
    *,
    recording: Optional[_Path] = None,
    serial: Optional[str] = None,
    index: Optional[int] = None,
    path: Optional[str] = None,
    depth: Optional[_Mode] = None,
    color: Optional[_Mode] = None,
    calibration: Optional[_Path] = None,
    fill: Literal["none", "gap", "surface"] = "none",
    distortion: bool = False,
    depth_unit: float = 1.0,
    depth_range: Optional[Tuple[float, float]] = None,
    color_on_depth: Optional[Literal["off", "all", "visible"]] = None,
    tolerance_ms: float = 10.0,
    queue: int = 2,
    full_queue: Literal["drop-oldest", "hold"] = "drop-oldest",
    realtime: bool = True,
    threads: Optional[int] = None,
    timeout: float = 5.0,
) -> Stream: ...
