#!/usr/bin/python3
"""A large keys file, as a fleet's: about 300,000 scopes (or ten million) of every kind (products with and
without a key of their own, devices with one key or two, names that a token escapes, users and
groups), with comments, blank lines and odd white space between them, big enough that authd
reads it in parts on every core. A random sample of scopes is asked of authd's /verify with
tokens that Python's hmac signs, and every answer is held to what this script's own reading of
the rules expects: a device's own keys win over its product's, either of two keys is accepted,
a scope with no key refuses. Then a few lines change in place and a few are added in the middle,
authd reloads, and a new sample is held to the new file; and once more by an authd that accepts
SHA-256 alone, and so holds each key as its states for that method. Last, a scope given twice,
far apart, is refused with both its lines named.

Usage: large_keys_test.py AUTHD [DEVICES]   (290,000 devices unless told)"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from math import gcd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import harness  # noqa: E402
from harness import check, free_port, listening  # noqa: E402

PATIENCE = 60  # seconds: the bound on every wait
PRODUCTS = 60
USERS = 5000
GROUPS = 5000
SAMPLE = 1500
VERSIONS = {"device": "2018-10-31", "user": "2020-05-29", "group": "2020-05-29"}
ESCAPED = "+ /%#&="
METHODS = {"md5": hashlib.md5, "sha1": hashlib.sha1, "sha256": hashlib.sha256}
ODD_NAMES = ["hall 3", "a b", "x+y", "50%", "#1", "k=v&w", "设备", "ü"]


def escape(name):
    return "".join(f"%{ord(c):02X}" if c in ESCAPED else c for c in name)


class Fleet:
    """The scopes of a keys file and their keys, as this script reads the rules. Scope i's keys
    are made from i and the times they changed, and position j of the file holds scope
    (j * step + offset) mod count: ten million scopes take no memory here."""

    def __init__(self, devices, rng):
        self.rng, self.devices = rng, devices
        self.count = PRODUCTS + devices + USERS + GROUPS
        self.step = next(p for p in (1_000_003, 1_000_033, 1_000_037) if gcd(p, self.count) == 1)
        self.offset = rng.randrange(self.count)
        self.changed = {}  # scope index -> (times changed, count of keys)
        self.added = {}  # position -> devices added after it

    def scope(self, i):
        if i < PRODUCTS:
            return ("device", self.product(i), "")
        if i < PRODUCTS + self.devices:
            d = i - PRODUCTS
            device = f"d{d:07d}" if d % 50 else f"{ODD_NAMES[d % len(ODD_NAMES)]}-{d}"
            return ("device", self.product(d % PRODUCTS), device)
        if i < PRODUCTS + self.devices + USERS:
            u = i - PRODUCTS - self.devices
            return ("user", f"u{u}" if u % 30 else f"user {u}", "")
        g = i - PRODUCTS - self.devices - USERS
        return ("group", f"pr{g % 10}", f"g{g}" if g % 25 else f"g+{g}")

    @staticmethod
    def product(p):
        return f"P{p}" if p % 7 else f"P {p}"

    def present(self, i):
        """A third of the products have no key of their own, and no line."""
        return i >= PRODUCTS or i % 3 != 0

    def keys(self, i):
        """Scope i's keys: two for one device in forty; a change keeps each key's length."""
        times, count = self.changed.get(i, (0, 2 if PRODUCTS <= i < PRODUCTS + self.devices and
                                               (i - PRODUCTS) % 40 == 0 else 1))
        size = (16, 20, 32, 48)[hash_of(f"size {i}", 1)[0] % 4]
        return [base64.b64encode(hash_of(f"{i}/{times}/{k}", size)).decode()
                for k in range(count)]

    def line(self, scope, keys):
        kind, first, second = scope
        if kind == "device":
            written = f"products/{escape(first)}" + (f"/devices/{escape(second)}" if second
                                                     else "")
        elif kind == "user":
            written = f"userid/{escape(first)}"
        else:
            written = f"projectid/{escape(first)}/groupid/{escape(second)}"
        spaces = self.rng.choice([" ", "  ", "\t", " \t "])
        return written + spaces + spaces.join(keys)

    def write(self, path):
        with open(path, "w") as f:
            f.write("# the fleet's keys\n")
            for j in range(self.count):
                if j % 1000 == 0:
                    f.write(f"\n# block {j}\n")
                i = (j * self.step + self.offset) % self.count
                if self.present(i):
                    f.write(self.line(self.scope(i), self.keys(i)) +
                            ("  # a note\n" if j % 777 == 0 else "\n"))
                for scope, keys in self.added.get(j, []):
                    f.write(self.line(scope, keys) + "\n")
        os.chmod(path, 0o640)

    def change(self, count):
        """Keys replaced by keys of the same length at count scopes and second keys added at as
        many, and count devices added in the middle: each changed scope with its keys and its
        product's keys."""
        changed = []
        for n, i in enumerate(self.rng.sample(range(PRODUCTS, self.count), 2 * count)):
            times, keys = self.changed.get(i, (0, len(self.keys(i))))
            self.changed[i] = (times + 1, keys if n < count else 2)
            changed.append(self.expected(i))
        for n in range(count):
            scope = ("device", "P1", f"added-{n}")
            keys = [base64.b64encode(hash_of(f"added {n}", 32)).decode()]
            self.added.setdefault(self.rng.randrange(self.count), []).append((scope, keys))
            changed.append((scope, keys, self.keys(1)))
        return changed

    def expected(self, i):
        """Scope i with its own keys and, for a device, its product's keys."""
        scope = self.scope(i)
        p = int(scope[1][1:]) if scope[0] == "device" else None  # "P7" or "P 7"
        product_keys = self.keys(p) if p is not None and self.present(p) else []
        return scope, self.keys(i), product_keys

    def sample(self, count):
        """Scopes in the file, devices that only their product has keys for, and unknown scopes:
        each with the keys that sign for it (a device's own, else its product's; a user's or a
        group's own) and, for a device, its product's keys."""
        known = [self.expected(i) for i in self.rng.sample(range(PRODUCTS, self.count),
                                                           count // 2)]
        others = []
        for n in range(count // 4):
            p = self.rng.randrange(PRODUCTS)
            keys = self.keys(p) if self.present(p) else []
            others.append((("device", self.product(p), f"new-{n}"), keys, keys))
        others += [(("user", f"nobody-{n}", ""), [], []) for n in range(count // 8)]
        others += [(("group", "pr1", f"none-{n}"), [], []) for n in range(count // 8)]
        return known + others


def hash_of(text, size):
    return hashlib.blake2b(text.encode(), digest_size=size).digest()


def token(scope, key, method, et):
    kind, first, second = scope
    res = {"device": f"products/{first}/devices/{second}", "user": f"userid/{first}",
           "group": f"projectid/{first}/groupid/{second}"}[kind]
    version = VERSIONS[kind]
    signed = f"{et}\n{method}\n{res}\n{version}".encode()
    sign = base64.b64encode(hmac.new(base64.b64decode(key), signed,
                                     METHODS[method]).digest()).decode()
    return (f"version={version}&res={escape(res)}&et={et}&method={method}"
            f"&sign={escape(sign)}")


def check_sample(port, fleet, what, changed=(), methods=tuple(METHODS)):
    """Each scope of a sample, and each changed one, asked with a token of each of its keys, of
    a key it lacks, and of its product's key when it has keys of its own."""
    rng = fleet.rng
    et = int(time.time()) + 3600
    stranger = base64.b64encode(rng.randbytes(32)).decode()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    wrong = asked = 0
    for scope, keys, product_keys in fleet.sample(SAMPLE) + list(changed):
        # The scope's keys are accepted; a stranger's key, and a product's key where the device
        # has keys of its own, are not.
        cases = [(key, True) for key in keys] + [(stranger, False)]
        cases += [(key, False) for key in product_keys if key not in keys]
        for key, accepted in cases:
            body = json.dumps({"token": token(scope, key, rng.choice(methods), et)})
            connection.request("POST", "/verify", body, {"Content-Type": "application/json"})
            answer = json.loads(connection.getresponse().read())
            expected = "allow" if accepted else "deny"
            reason = "accepted" if accepted else "signature_mismatch" if keys else "no_key"
            asked += 1
            if answer["result"] != expected or answer["reason"] != reason:
                wrong += 1
                if wrong <= 5:
                    print(f"{what}: {scope} with {'its' if accepted else 'another'} key: "
                          f"{answer['result']} {answer['reason']}, expected {expected} {reason}")
    connection.close()
    check(wrong == 0, f"{what}: all {asked} answers as the rules give them")


def start_authd(authd, keys, folder, *options):
    """authd on a free port, its log beside the keys; (process, port, log path)."""
    port = free_port()
    log_path = os.path.join(folder, f"authd-{port}.log")
    with open(log_path, "w") as log:
        server = subprocess.Popen([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}",
                                   "--threads", "2", *options], stdout=log,
                                  stderr=subprocess.STDOUT)
    harness.wait_for(lambda: listening(port) or server.poll() is not None, "authd to listen",
                     PATIENCE, log_path)
    if server.poll() is not None:
        sys.exit("authd stopped at start:\n" + open(log_path).read())
    return server, port, log_path


def duplicate_across_parts(authd, keys, folder):
    """A scope given twice, on a line near the start and on the last, which threads of their own
    read: refused, naming both lines."""
    twice = os.path.join(folder, "twice")
    first = None
    with open(keys) as f, open(twice, "w") as out:
        for number, line in enumerate(f, 1):
            out.write(line)
            if first is None and line.startswith("products/"):
                first = number, line
        out.write(first[1])
    result = subprocess.run([authd, "--check", "--keys", twice], capture_output=True, text=True,
                            timeout=PATIENCE)
    check(result.returncode != 0 and f"{twice}:{number + 1}:1: " in result.stderr and
          f"has keys already, on line {first[0]}:" in result.stderr,
          f"a scope given twice, far apart, is named with both lines: {result.stderr.strip()}")


def main():
    authd = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="miraveltoken-large-keys-")
    keys = os.path.join(folder, "keys")
    devices = int(sys.argv[2]) if len(sys.argv) > 2 else 290_000
    fleet = Fleet(devices, random.Random(int(os.environ.get("MIRAVEL_TEST_SEED", "40"))))
    fleet.write(keys)
    check(os.path.getsize(keys) > 16 << 20, "the file is large enough to be read in parts")
    server, port, log_path = start_authd(authd, keys, folder)
    try:
        check_sample(port, fleet, "as read")
        # Keys replaced by keys of the same length (the lines keep their lengths), second keys
        # added, lines added in the middle: a reload.
        changed = fleet.change(200)
        fleet.write(keys + ".new")
        os.rename(keys + ".new", keys)
        reads = open(log_path).read().count(" read from ")
        server.send_signal(signal.SIGHUP)
        harness.wait_for(lambda: open(log_path).read().count(" read from ") > reads,
                         "the reload", PATIENCE, log_path)
        check_sample(port, fleet, "reloaded", changed)
    finally:
        code = harness.stop(server, PATIENCE)
    check(code == 0, f"SIGTERM stops it cleanly: exit {code}")
    # Accepting one method, authd holds each key as its states for that method.
    server, port, _ = start_authd(authd, keys, folder, "--methods", "sha256")
    try:
        check_sample(port, fleet, "sha256 alone", changed, ("sha256",))
    finally:
        harness.stop(server, PATIENCE)
    duplicate_across_parts(authd, keys, folder)
    shutil.rmtree(folder)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
