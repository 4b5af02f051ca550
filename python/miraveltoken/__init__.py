"""Access tokens of the IoT device cloud: make them, read them and check them.

The token authenticates a device's MQTT connection (its password) or an API call made as a user
or a group: "version=…&res=…&et=…&method=…&sign=…", an HMAC (MD5, SHA-1 or SHA-256) of four
lines, Base64-encoded and escaped. Every rule is the MiravelToken engine's, compiled in; this
package only moves values in and out.

    >>> import miraveltoken
    >>> password = miraveltoken.token(product_id="TQ5378xxxx", device_name="xxx-0001",
    ...                               key=key, expires="2030-01-01")
    >>> miraveltoken.verify(password, key).valid
    True

Every refusal is a TokenError (a ValueError) whose ``code`` is the engine's problem code by its
stable name ("empty_identifier", "key_not_base64", "signature_mismatch", …), the same names the
command line, the C library and the npm package give. No message ever shows a key.
"""

from __future__ import annotations

import datetime as _datetime
from typing import NamedTuple, Optional, Sequence, Union

__all__ = [
    "TokenError",
    "Problem",
    "Inspection",
    "TokenWarning",
    "Verification",
    "token",
    "tokens",
    "inspect",
    "verify",
    "PROBLEM_CODES",
]


class TokenError(ValueError):
    """A refusal: ``code`` is the engine's problem code by name, ``field`` the input it concerns
    ("product_id", "key", "et", "now", …)."""

    def __init__(self, message: str, code: str, field: str) -> None:
        super().__init__(message)
        self.code = code
        self.field = field


class TokenWarning(UserWarning):
    """A token was made, but likely not the one meant: ``code`` is the engine's code by name
    (``short_key``, ``already_expired``, ``key_bytes_are_text``), ``field`` the input."""

    def __init__(self, message: str, code: str = "", field: str = "") -> None:
        super().__init__(message)
        self.code = code
        self.field = field


from . import _engine  # noqa: E402  (TokenError must exist before the engine raises it)

#: The name of every problem code the engine gives.
PROBLEM_CODES: Sequence[str] = tuple(_engine.problem_codes())

Key = Union[str, bytes, bytearray, memoryview]


class Problem(NamedTuple):
    """One thing wrong with a token: its code, the field, and where in the token (bytes)."""

    code: str
    field: str
    offset: int
    length: int
    message: str


class Inspection(NamedTuple):
    """What a token says: its fields (None when it cannot be read), its scope, its problems.
    token is the text read, trimmed; None when it has a key's shape, which is never echoed."""

    token: Optional[str]
    readable: bool
    well_formed: bool
    type: Optional[str]
    version: Optional[str]
    res: Optional[str]
    et: Optional[int]
    method: Optional[str]
    sign: Optional[str]
    product_id: Optional[str]
    device_name: Optional[str]
    user_id: Optional[str]
    project_id: Optional[str]
    group_id: Optional[str]
    problems: Sequence[Problem]


class Verification(NamedTuple):
    """The verdict on a token: ``valid``, ``verdict`` ("accepted" or the engine's code of why
    not), ``problem`` (None when valid) and, for a well-formed token, its scope and expiry."""

    valid: bool
    verdict: str
    problem: Optional[Problem]
    type: Optional[str]
    res: Optional[str]
    method: Optional[str]
    et: Optional[int]
    product_id: Optional[str]
    device_name: Optional[str]
    user_id: Optional[str]
    project_id: Optional[str]
    group_id: Optional[str]


# The calls a service makes many times a second, straight from the engine: help() shows their
# signatures and documents them.
token = _engine.token
verify = _engine.verify
tokens = _engine.tokens
inspect = _engine.inspect
