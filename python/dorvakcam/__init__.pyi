"""The camera SDK: cameras, information, flash, firmware, descriptor strings, registers."""
from types import TracebackType
from typing import Callable, List, Optional, Type, TypedDict, Union

__version__: str

class Error(RuntimeError):
    """A camera operation failed, with the SDK's error code (0 and None when it stored none)."""
    code: int
    code_name: Optional[str]

class _Info(TypedDict):
    index: int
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

class CameraInfo:
    """An attached camera."""
    @property
    def index(self) -> int: ...
    @property
    def bus(self) -> int: ...
    @property
    def address(self) -> int: ...
    @property
    def serial(self) -> Optional[str]: ...
    @property
    def serial_bytes(self) -> Optional[bytes]: ...

def cameras(vidpid: str = "4e7a91c3") -> List[CameraInfo]: ...

class Camera:
    """An open camera; use it in a with statement."""
    @property
    def index(self) -> int: ...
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
    def burn(self, image: bytes, full_check: bool = True, progress: _Progress = None) -> None: ...
    def set_strings(
        self, *, serial: Optional[str] = None, product: Optional[str] = None, manufacturer: Optional[str] = None
    ) -> None: ...
    def read_register(self, addr: int) -> int: ...
    def write_register(self, addr: int, value: int) -> None: ...

def open(*, serial: Union[str, bytes, None] = None, index: Optional[int] = None, vidpid: str = "4e7a91c3") -> Camera: ...
