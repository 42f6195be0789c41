"""The camera SDK: cameras, information, flash, firmware, descriptor strings, registers."""
import os
from types import TracebackType
from typing import Callable, List, Literal, Optional, Type, TypedDict, Union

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
