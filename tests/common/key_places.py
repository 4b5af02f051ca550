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


# Keys as other tools write them, which the keys file takes in standard padded Base64 alone: a
# line that holds them is refused, and no message shows a word of them.
URL_SAFE_KEY = "-__7__v_-__7__v_-__7__v_-__7__v_"
UNPADDED_KEY = "ZGV2aWNlLWtleS1vZi10aGUtZmxlZXQtMg"
KEYS_IN_OTHER_FORMS = [URL_SAFE_KEY, UNPADDED_KEY]


def keys_file_cases(key):
    """The keys files that authd's --check and the broker plugin's log are held to, with key as
    the good key: the text, whether a reload puts it in force, and what is said of it."""
    third = 13 + 2 * (len(key) + 1)  # the column of a line's third key
    second = 13 + len(key) + 1
    return [
        (f"products/P1 {key}\n", True, "1 key read from"),
        (f"products/P1 {key}\nproducts/P1/devices/hall 3 {key}\n", False,
         ":2:26: the word after the scope is not a key: a name with a space writes it as %20"),
        (f"products/P1 {key} {key} {key}\n", False, f":1:{third}: a scope takes one key, or two"),
        ("products/P1 AAAA\n", True, ": 1 key is shorter than 16 bytes"),
        (f"products/P1 {key}", False, f":1:{second - 1}: the last line has no line end"),
        # A rotation line whose old or new key is in another form, or such a key alone.
        (f"products/P1 {URL_SAFE_KEY} {key}\n", False, ":1:13: the word after the scope is not"),
        (f"products/P1 {UNPADDED_KEY} {key}\n", False, ":1:13: the word after the scope is not"),
        (f"products/P1 {key} {URL_SAFE_KEY}\n", False, f":1:{second}: key: key not Base64"),
        (f"products/P1 {UNPADDED_KEY}\n", False, ":1:13: key: key not Base64"),
        (f"{UNPADDED_KEY} products/P1\n", False, ":1:1: the scope must be"),
        # Nothing that a reload would put in force.
        ("", False, ": holds no keys"),
        ("# comments only\n\n", False, ": holds no keys"),
    ]
