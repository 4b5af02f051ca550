#!/usr/bin/python3
"""A large keys file, as a fleet's: about 300,000 scopes of every kind (products with and
without a key of their own, devices with one key or two, names that a token escapes, users and
groups), with comments, blank lines and odd white space between them, big enough that authd
reads it in parts on every core. A random sample of scopes is asked of authd's /verify with
tokens that Python's hmac signs, and every answer is held to what this script's own reading of
the rules expects: a device's own keys win over its product's, either of two keys is accepted,
a scope with no key refuses. Then a few lines change in place and a few are added in the middle,
authd reloads, and a new sample is held to the new file; and once more by an authd that accepts
SHA-256 alone, and so holds each key as its states for that method.

Usage: large_keys_test.py AUTHD"""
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import harness  # noqa: E402
from harness import check, free_port, listening  # noqa: E402

PATIENCE = 60  # seconds: the bound on every wait
PRODUCTS = 60
DEVICES = 290_000
SAMPLE = 1500
VERSIONS = {"device": "2018-10-31", "user": "2020-05-29", "group": "2020-05-29"}
ESCAPED = "+ /%#&="
METHODS = {"md5": hashlib.md5, "sha1": hashlib.sha1, "sha256": hashlib.sha256}


def escape(name):
    return "".join(f"%{ord(c):02X}" if c in ESCAPED else c for c in name)


def new_key(rng):
    return base64.b64encode(rng.randbytes(rng.choice([16, 20, 32, 48]))).decode()


class Fleet:
    """The scopes of a keys file and their keys, as this script reads the rules."""

    def __init__(self, rng):
        self.rng = rng
        self.keys = {}  # (kind, first, second) -> [key text, ...]; second "" for a product
        self.order = []  # the scopes in the file's order
        odd = ["hall 3", "a b", "x+y", "50%", "#1", "k=v&w", "设备", "ü"]
        for p in range(PRODUCTS):
            product = f"P{p}" if p % 7 else f"P {p}"
            if p % 3:  # a third of the products have no key of their own
                self.add(("device", product, ""), 1)
        for d in range(DEVICES):
            product = f"P{d % PRODUCTS}" if (d % PRODUCTS) % 7 else f"P {d % PRODUCTS}"
            device = f"d{d:07d}" if d % 50 else f"{rng.choice(odd)}-{d}"
            self.add(("device", product, device), 2 if d % 40 == 0 else 1)
        for u in range(5000):
            self.add(("user", f"u{u}" if u % 30 else f"user {u}", ""), 1)
        for g in range(5000):
            self.add(("group", f"pr{g % 10}", f"g{g}" if g % 25 else f"g+{g}"), 1)
        rng.shuffle(self.order)

    def add(self, scope, count):
        if scope not in self.keys:
            self.order.append(scope)
        self.keys[scope] = [new_key(self.rng) for _ in range(count)]

    def line(self, scope):
        kind, first, second = scope
        if kind == "device":
            written = f"products/{escape(first)}" + (f"/devices/{escape(second)}" if second
                                                     else "")
        elif kind == "user":
            written = f"userid/{escape(first)}"
        else:
            written = f"projectid/{escape(first)}/groupid/{escape(second)}"
        spaces = self.rng.choice([" ", "  ", "\t", " \t "])
        return written + spaces + spaces.join(self.keys[scope])

    def write(self, path):
        with open(path, "w") as f:
            f.write("# the fleet's keys\n")
            for i, scope in enumerate(self.order):
                if i % 1000 == 0:
                    f.write(f"\n# block {i}\n")
                f.write(self.line(scope) + ("  # a note\n" if i % 777 == 0 else "\n"))
        os.chmod(path, 0o640)

    def keys_for(self, scope):
        """A device's own keys, else its product's; a user's or a group's own."""
        kind, first, _ = scope
        if scope in self.keys:
            return self.keys[scope]
        return self.keys.get((kind, first, ""), []) if kind == "device" else []

    def sample(self, count):
        """Scopes in the file, devices only their product has keys for, and unknown ones."""
        known = self.rng.sample(self.order, count // 2)
        products = sorted({first for kind, first, _ in self.order if kind == "device"})
        others = [("device", self.rng.choice(products), f"new-{i}") for i in range(count // 4)]
        others += [("user", f"nobody-{i}", "") for i in range(count // 8)]
        others += [("group", "pr1", f"none-{i}") for i in range(count // 8)]
        return [scope for scope in known + others if not (scope[0] == "device" and not scope[2])]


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
    stranger = new_key(rng)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    wrong = asked = 0
    for scope in fleet.sample(SAMPLE) + [s for s in changed if s[0] != "device" or s[2]]:
        keys = fleet.keys_for(scope)
        product_keys = fleet.keys.get(("device", scope[1], ""), []) if scope[0] == "device" else []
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


def main():
    authd = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="miraveltoken-large-keys-")
    keys = os.path.join(folder, "keys")
    fleet = Fleet(random.Random(int(os.environ.get("MIRAVEL_TEST_SEED", "40"))))
    fleet.write(keys)
    check(os.path.getsize(keys) > 16 << 20, "the file is large enough to be read in parts")
    server, port, log_path = start_authd(authd, keys, folder)
    try:
        check_sample(port, fleet, "as read")
        # Keys replaced by keys of the same length (the lines keep their lengths), second keys
        # added, lines added in the middle: a reload.
        changed = fleet.rng.sample(fleet.order, 300)
        for scope in changed[:200]:
            fleet.keys[scope] = [base64.b64encode(fleet.rng.randbytes(len(base64.b64decode(key))))
                                 .decode() for key in fleet.keys[scope]]
        for scope in changed[200:]:
            fleet.add(scope, 2)
        for i in range(200):
            scope = ("device", "P1", f"added-{i}")
            fleet.add(scope, 1)
            fleet.order.insert(fleet.rng.randrange(len(fleet.order)), fleet.order.pop())
            changed.append(scope)
        fleet.write(keys + ".new")
        os.rename(keys + ".new", keys)
        reads = open(log_path).read().count("keys read from")
        server.send_signal(signal.SIGHUP)
        harness.wait_for(lambda: open(log_path).read().count("keys read from") > reads,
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
    shutil.rmtree(folder)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
