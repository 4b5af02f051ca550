import datetime
from typing import Callable, Iterable, Mapping, Optional, Union

from . import Inspection, Verification

Key = Union[str, bytes, bytearray, memoryview]

def token(type: str = "mqtt", *, key: Key, product_id: Optional[str] = None, device_name: Optional[str] = None,
          user_id: Optional[str] = None, project_id: Optional[str] = None, group_id: Optional[str] = None,
          method: str = "md5", et: Union[int, str, None] = None,
          expires: Union[datetime.date, str, None] = None) -> str: ...
def verify(text: str, key_or_lookup: Union[Key, Callable[[Mapping[str, Optional[str]]], Optional[Key]]], /, *,
           now: Optional[int] = None, types: Optional[Iterable[str]] = None,
           methods: Optional[Iterable[str]] = None) -> Verification: ...
def tokens(requests: Iterable[Mapping[str, object]], threads: Optional[int] = None) -> list[str]: ...
def inspect(text: str) -> Inspection: ...
def problem_codes() -> list[str]: ...
