"""The shared table of a key in every place (problem_cases.json: packages.key_requests and
key_verifications), for the tests of the programs and services: nothing they print, answer or
log may show a key, whether the key stands where it belongs or where something else does."""
import json
import os

_PACKAGES = json.load(open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "problem_cases.json")))["packages"]
KEY = _PACKAGES["key"]
REQUESTS = _PACKAGES["key_requests"]
VERIFICATIONS = _PACKAGES["key_verifications"]


def shows_key(text, key=KEY):
    """Whether text shows key: whole, without its padding, or a 20-character piece of it."""
    return any(part in text for part in (key, key.rstrip("="), key[4:24]))


def tokens_with(key):
    """The table's texts given as a token (the key, the key and more, the key as a value), made
    with another key: for a service, one it holds."""
    return [row["token"].replace(KEY, key) for row in VERIFICATIONS]
