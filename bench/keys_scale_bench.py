#!/usr/bin/env python3
"""Ten million device keys: a keys file of that many devices, each with a key of its own
(products/P1/devices/dNNNNNNNN KEY, 32-byte keys, about 750 MB), read by authd, by the broker
plugin and by a plain Python script into a dict, side by side in one run:

- authd's start until /healthz answers, against the script's reading (goal: at most 0.25 x);
- authd's resident bytes a key once ready (goal: at most 100), and its peak during start;
- a reload (SIGHUP): its time, and its peak against the resident size before it (goal: 1.5 x),
  of the same file and once more after 1,000 random devices' keys were rotated;
- verifications a second of the key store holding every key, against one holding one product
  key, each with the same random devices' tokens (goal: at least 0.8 x); the tokens are made by
  Python's hmac, and each must be accepted; with keys held as their bytes (several methods
  accepted, authd's default) and as their SHA-256 states (--methods sha256);
- authd's resident bytes a key with --methods sha256;
- the broker plugin's start with the same file, until Mosquitto listens;
- authd --check of a file whose lines take a thousand products in turn, against the same lines
  grouped by product (goal: at most 1.25 x).

Servers listen on 127.0.0.1 only, on free ports, every wait is bounded, and each is stopped by its
process ID. The file lives in /dev/shm and is removed at the end.

Usage: keys_scale_bench.py BUILD [--smoke] [--devices N]   (BUILD: the bench preset's folder)"""
import argparse
import base64
import hashlib
import hmac
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "common"))
from harness import free_port, stop  # noqa: E402

PATIENCE = 900  # seconds: the bound on every wait, ten million keys included
SAMPLE = 1000  # random devices whose tokens are verified
ROTATED = 1000  # random devices whose keys a second reload rotates
PRODUCTS = 1000  # the products whose lines a file interleaves
PYTHON_PEER = """
import sys, time
start = time.perf_counter()
keys = {}
with open(sys.argv[1]) as f:
    for line in f:
        scope, key = line.split()
        keys[scope] = key
print(len(keys), time.perf_counter() - start)
"""


def device_key(i, rotated=frozenset()):
    seed = f"{i} rotated" if i in rotated else str(i)
    return base64.b64encode(hashlib.blake2b(seed.encode(), digest_size=32).digest()).decode()


def write_keys(path, devices, rotated=frozenset()):
    """The file, with the devices in rotated given new keys; written beside it and renamed into
    place, as operators replace it."""
    with open(path + ".new", "w") as f:
        for first in range(0, devices, 100_000):
            f.writelines(f"products/P1/devices/d{i:08d} {device_key(i, rotated)}\n"
                         for i in range(first, min(first + 100_000, devices)))
    os.chmod(path + ".new", 0o644)
    os.rename(path + ".new", path)


def interleaving_ratio(authd, folder, devices):
    """The best of three `authd --check` times of a file whose lines take PRODUCTS products in
    turn, against the best of three of the same lines grouped by product, run in turns."""
    lines = [(i % PRODUCTS, i) for i in range(min(devices, 1_000_000))]
    files = {}
    for order, ordered in (("interleaved", lines), ("grouped", sorted(lines))):
        files[order] = os.path.join(folder, order + ".keys")
        with open(files[order], "w") as f:
            f.writelines(f"products/P{p}/devices/d{i:08d} {device_key(i)}\n" for p, i in ordered)
        os.chmod(files[order], 0o600)
    best = {order: float("inf") for order in files}
    for _ in range(3):
        for order, path in files.items():
            began = time.perf_counter()
            subprocess.run([authd, "--check", "--keys", path], check=True, capture_output=True,
                           timeout=PATIENCE)
            best[order] = min(best[order], time.perf_counter() - began)
    for path in files.values():
        os.remove(path)
    return best["interleaved"], best["grouped"], len(lines)


def token(device, key, et):
    """A device's token, signed here with Python's hmac: the oracle the key store must agree
    with."""
    res = f"products/P1/devices/{device}"
    signed = f"{et}\nsha256\n{res}\n2018-10-31".encode()
    sign = base64.b64encode(hmac.new(base64.b64decode(key), signed, "sha256").digest()).decode()
    escaped = sign.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
    return (f"version=2018-10-31&res={res.replace('/', '%2F')}&et={et}&method=sha256&"
            f"sign={escaped}")


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith(field + ":")).split()[1])


def healthy(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1) as answer:
            return answer.status == 200
    except OSError:
        return False


def wait(condition, what, process=None):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if process is not None and process.poll() is not None:
            sys.exit(f"{what}: the process stopped")
        if time.monotonic() > deadline:
            sys.exit(f"gave up waiting for {what}")
        time.sleep(0.01)


def reload_figures(server, log, port):
    """A reload's time and its peak, with whether authd answers after it."""
    # The peak from here on is the reload's (5 resets the kernel's high-water mark).
    with open(f"/proc/{server.pid}/clear_refs", "w") as f:
        f.write("5")
    reads = open(log).read().count(" read from ")
    start = time.perf_counter()
    server.send_signal(signal.SIGHUP)
    wait(lambda: open(log).read().count(" read from ") > reads, "the reload", server)
    return time.perf_counter() - start, status_kib(server.pid, "VmHWM"), healthy(port)


def authd_figures(authd, keys, folder, *options, reload=True, rotate=None):
    """Start to /healthz, resident and peak then, a reload's time and peak, and, after
    rotate() changes the file, the same of a second reload."""
    port = free_port()
    log = os.path.join(folder, "authd.log")
    with open(log, "w") as out:
        start = time.perf_counter()
        server = subprocess.Popen([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}",
                                   "--threads", "2", *options], stdout=out, stderr=out)
    try:
        wait(lambda: healthy(port), "authd's /healthz", server)
        ready = time.perf_counter() - start
        resident = status_kib(server.pid, "VmRSS")
        if not reload:
            return ready, resident, None, None, None, True, None
        start_peak = status_kib(server.pid, "VmHWM")
        reload_seconds, reload_peak, alive = reload_figures(server, log, port)
        rotated = None
        if rotate is not None:
            rotate()
            before = status_kib(server.pid, "VmRSS")
            seconds, peak, answers = reload_figures(server, log, port)
            rotated, alive = (seconds, peak, before), alive and answers
    finally:
        stop(server, 60)
    return ready, resident, start_peak, reload_seconds, reload_peak, alive, rotated


def plugin_start(plugin, keys, folder):
    port = free_port()
    conf = os.path.join(folder, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous false\nplugin {plugin}\n"
                f"plugin_opt_keys {keys}\n")
    start = time.perf_counter()
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    try:
        wait(listening, "the broker with the plugin", broker)
        return time.perf_counter() - start, status_kib(broker.pid, "VmRSS")
    finally:
        stop(broker, 60)


def verification_rates(loader, keys, tokens, peer_keys, peer_tokens, method="all"):
    """Verifications a second with every key and with the peer's keys, measured in turns in one
    process: (rate, peer's rate, every token accepted)."""
    out = subprocess.run([loader, keys, tokens, "10", method, peer_keys, peer_tokens],
                         capture_output=True, text=True, check=True,
                         timeout=PATIENCE).stdout.split()
    rate, accepted, verified, peer_rate, peer_accepted, peer_verified = out[3:9]
    return (float(rate), float(peer_rate),
            accepted == verified and peer_accepted == peer_verified)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks the parts run")
    parser.add_argument("--devices", type=int, help="keys in the file (10,000,000; smoke 20,000)")
    args = parser.parse_args()
    devices = args.devices or (20_000 if args.smoke else 10_000_000)
    authd = os.path.join(args.build, "authd", "miraveltoken-authd")
    loader = os.path.join(args.build, "bench", "key_table_load")
    folder = tempfile.mkdtemp(prefix="miraveltoken-keys-bench-", dir="/dev/shm")
    os.chmod(folder, 0o755)
    # The broker drops root before it loads the plugin: a copy it can reach.
    plugin = shutil.copy(os.path.join(args.build, "broker", "mosquitto_miraveltoken.so"), folder)
    os.chmod(plugin, 0o644)
    try:
        keys = os.path.join(folder, "keys")
        began = time.perf_counter()
        write_keys(keys, devices)
        print(f"{devices:,} device keys, {os.path.getsize(keys):,} bytes, written in "
              f"{time.perf_counter() - began:.1f} s", flush=True)

        peer = subprocess.run([sys.executable, "-c", PYTHON_PEER, keys], capture_output=True,
                              text=True, check=True, timeout=PATIENCE).stdout.split()
        python_seconds = float(peer[1])
        tiny = os.path.join(folder, "one.keys")
        one_key = device_key(-1)
        with open(tiny, "w") as f:
            f.write(f"products/P1 {one_key}\n")
        _, empty_resident, _, _, _, _, _ = authd_figures(authd, tiny, folder)
        rotated = frozenset(random.Random(11).sample(range(devices), min(ROTATED, devices)))
        ready, resident, start_peak, reload_seconds, reload_peak, alive, rotation = authd_figures(
            authd, keys, folder, rotate=lambda: write_keys(keys, devices, rotated))
        plugin_seconds, plugin_resident = plugin_start(plugin, keys, folder)
        _, sha256_resident, _, _, _, _, _ = authd_figures(authd, keys, folder, "--methods",
                                                          "sha256", reload=False)

        sample = random.Random(7).sample(range(devices), min(SAMPLE, devices))
        et = int(time.time()) + 86400
        own, shared = (os.path.join(folder, name) for name in ("own.tokens", "shared.tokens"))
        with open(own, "w") as f:
            f.writelines(token(f"d{i:08d}", device_key(i, rotated), et) + "\n" for i in sample)
        with open(shared, "w") as f:
            f.writelines(token(f"d{i:08d}", one_key, et) + "\n" for i in sample)
        many_rate, one_rate, bytes_right = verification_rates(loader, keys, own, tiny, shared)
        many_states, one_states, states_right = verification_rates(loader, keys, own, tiny,
                                                                   shared, "sha256")
        interleaved, grouped, interleaved_lines = interleaving_ratio(authd, folder, devices)
    finally:
        shutil.rmtree(folder)

    per_key = (resident - empty_resident) * 1024 / devices
    sha256_per_key = (sha256_resident - empty_resident) * 1024 / devices
    rows = [
        ("authd start until /healthz answers", f"{ready:.1f} s",
         f"Python reads the file into a dict in {python_seconds:.1f} s",
         ready / python_seconds, "<= 0.25"),
        ("authd resident a key once ready", f"{per_key:.0f} B", "", None, "<= 100"),
        ("the same with --methods sha256 (keys held as their states)",
         f"{sha256_per_key:.0f} B", "", None, "<= 100"),
        ("authd peak during start", f"{start_peak / 1024:.0f} MiB",
         f"resident when ready {resident / 1024:.0f} MiB", start_peak / resident, ""),
        ("authd reload (SIGHUP) of the same file",
         f"{reload_seconds:.1f} s, peak {reload_peak / 1024:.0f} MiB",
         f"resident before {resident / 1024:.0f} MiB", reload_peak / resident, "<= 1.5"),
        (f"authd reload with {len(rotated):,} random devices' keys rotated",
         f"{rotation[0]:.1f} s, peak {rotation[1] / 1024:.0f} MiB",
         f"resident before {rotation[2] / 1024:.0f} MiB", rotation[1] / rotation[2], "<= 1.5"),
        ("verifications a second, random devices", f"{many_rate:,.0f} with every key",
         f"{one_rate:,.0f} with one product key", many_rate / one_rate, ">= 0.8"),
        ("the same, keys held as their SHA-256 states", f"{many_states:,.0f} with every key",
         f"{one_states:,.0f} with one product key", many_states / one_states, ">= 0.8"),
        ("the plugin's start until Mosquitto listens", f"{plugin_seconds:.1f} s",
         f"resident {plugin_resident / 1024:.0f} MiB", None, ""),
        (f"authd --check of {interleaved_lines:,} lines of {PRODUCTS:,} products in turn",
         f"{interleaved:.2f} s", f"the same lines grouped by product {grouped:.2f} s",
         interleaved / grouped, "<= 1.25"),
    ]
    print("| what | MiravelToken | peer | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for what, ours, theirs, ratio, goal in rows:
        value = ratio if ratio is not None else float(ours.split()[0]) if goal == "<= 100" \
            else None
        met = "" if not goal or value is None else (
            "yes" if (value <= float(goal[3:]) if goal.startswith("<=") else
                      value >= float(goal[3:])) else "no")
        shown = f"{ratio:.2f}" if ratio is not None else ""
        print(f"| {what} | {ours} | {theirs} | {shown} | {goal} | {met} |")
    right = bytes_right and states_right and alive
    print(f"every token of the {len(sample):,} random devices (made by Python's hmac) accepted, "
          f"and authd up after its reload: {'yes' if right else 'NO'}")
    return 0 if right else 1


if __name__ == "__main__":
    sys.exit(main())
