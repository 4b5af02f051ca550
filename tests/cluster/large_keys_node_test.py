#!/usr/bin/python3
"""Ten million devices' keys in a RabbitMQ node: one node started by scripts/cluster.sh with the
plugin and a keys file of DEVICES devices, each with a 32-byte key of its own. A random sample of
devices connects with tokens that Python's hmac signs, and a token of a key the device lacks is
refused; one device's key, rotated by writing the file beside it and renaming it into place, is
in force within the reload interval while the node goes on answering. Prints the node's boot
and reload times and its resident size.

Usage: large_keys_node_test.py CLUSTER_SH PLUGINS_DIR [DEVICES]   (10,000,000 unless told;
with /usr/bin/python3, for paho)"""
import base64
import hashlib
import hmac
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import harness  # noqa: E402
from harness import check  # noqa: E402

SAMPLE = 40
PATIENCE = 120  # seconds: the bound on every wait


def key_of(device, turn=0):
    return base64.b64encode(hashlib.sha256(f"{device}:{turn}".encode()).digest()).decode()


def write_keys(path, devices, rotated=None):
    """The keys file, written beside its place and renamed into it; rotated: a device whose key
    is its second one."""
    with open(path + ".new", "w") as f:
        for start in range(0, devices, 100_000):
            f.write("".join(f"products/P1/devices/d{i:08d} "
                            f"{key_of(i, 1 if i == rotated else 0)}\n"
                            for i in range(start, min(start + 100_000, devices))))
    os.chmod(path + ".new", 0o600)
    os.rename(path + ".new", path)


def token(device, key, et):
    res = f"products/P1/devices/d{device:08d}"
    signed = f"{et}\nsha256\n{res}\n2018-10-31".encode()
    sign = base64.b64encode(hmac.new(base64.b64decode(key), signed, hashlib.sha256).digest())
    return (f"version=2018-10-31&res={res.replace('/', '%2F')}&et={et}&method=sha256"
            f"&sign={sign.decode().replace('+', '%2B').replace('/', '%2F').replace('=', '%3D')}")


def gets_in(port, device, password):
    result = {}
    client = mqtt.Client(client_id=f"P1/d{device:08d}", protocol=mqtt.MQTTv311)
    client.username_pw_set("P1", password)
    client.on_connect = lambda c, u, f, rc: result.update(rc=rc)
    client.connect("127.0.0.1", port, keepalive=30)
    deadline = time.monotonic() + PATIENCE
    while "rc" not in result and time.monotonic() < deadline:
        if client.loop(timeout=0.1) != 0:
            break
    client.disconnect()
    return result.get("rc") == 0


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    script, plugins = (os.path.abspath(a) for a in sys.argv[1:3])
    devices = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000_000
    scratch = tempfile.mkdtemp(prefix="miraveltoken-node-keys-", dir="/dev/shm")
    keys = os.path.join(scratch, "keys")
    write_keys(keys, devices)
    folder = os.path.join(scratch, "cluster")
    env = dict(os.environ, MIRAVEL_CLUSTER_DIR=folder, MIRAVEL_KEYS=keys, MIRAVEL_VERIFIER="plugin",
               MIRAVEL_PLUGINS_DIR=plugins)
    rng = random.Random()
    try:
        began = time.monotonic()
        started = subprocess.run(["bash", script, "start", "1"], env=env, capture_output=True,
                                 text=True, timeout=900)
        booted = time.monotonic() - began
        check(started.returncode == 0, f"a node with {devices:,} keys starts: {started.stderr}")
        if started.returncode != 0:
            return harness.summary()
        with open(os.path.join(folder, "cluster.env")) as f:
            port = int(next(line for line in f if line.startswith("NODE1_MQTT=")).split("=")[1])
        with open(os.path.join(folder, "n1", "node.pid")) as f:
            node = int(f.read())
        et = int(time.time()) + 3600
        sample = rng.sample(range(devices), SAMPLE)
        wrong = sum(not gets_in(port, d, token(d, key_of(d), et)) for d in sample)
        check(wrong == 0, f"{SAMPLE} random devices get in with tokens of their keys: {wrong} not")
        check(not any(gets_in(port, d, token(d, key_of(d, 1), et)) for d in sample[:5]),
              "and a token of a key a device lacks is refused")
        print(f"node start with {devices:,} keys (scripts/cluster.sh start 1): {booted:.1f} s; "
              f"resident {resident_mib(node):.0f} MiB", flush=True)
        rotated = sample[0]
        began = time.monotonic()
        write_keys(keys, devices, rotated)
        written = time.monotonic() - began
        new_token = token(rotated, key_of(rotated, 1), et)
        deadline = time.monotonic() + PATIENCE
        while not gets_in(port, rotated, new_token) and time.monotonic() < deadline:
            time.sleep(0.5)
        taken = time.monotonic() - began - written
        check(gets_in(port, rotated, new_token) and
              not gets_in(port, rotated, token(rotated, key_of(rotated), et)),
              "the rotated key is in force without a restart, and the old one is refused")
        check(gets_in(port, sample[1], token(sample[1], key_of(sample[1]), et)),
              "and every other device's key stays")
        print(f"the file rewritten and renamed in {written:.1f} s; in force {taken:.1f} s later; "
              f"resident {resident_mib(node):.0f} MiB", flush=True)
    finally:
        subprocess.run(["bash", script, "stop"], env=env, capture_output=True, timeout=300)
        shutil.rmtree(scratch, ignore_errors=True)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
