#!/usr/bin/env python3
"""The broker plugin under load: the connect rate of Mosquitto with the plugin against the same
broker with no plugin and anonymous access, over the same connects, mixing valid tokens with
every kind of invalid one; that exactly the valid ones get in; and the time and memory a keys file
of 1,000,000 devices takes to load. The broker runs pinned to core 0, the connect generator to
core 1; runs alternate and the medians are compared. Loopback only; every run is bounded in
connects and in time.

Usage: broker_bench.py BUILD [--smoke]   (BUILD: the bench preset's build folder)"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PRODUCT_KEY = "cHJvZHVjdC1rZXktb2YtUDE="
DEVICE_KEY = "ZGV2aWNlLWtleS1vZi1vd24="
OTHER_KEY = "c29tZW9uZS1lbHNlcy1rZXk="
GOAL = 0.9


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_credentials(program, folder, devices):
    """Lines "client username password expected": the valid and every kind of invalid."""
    later = int(time.time()) + 86400
    rows = ["type,product_id,device_name,user_id,key,method,et"]
    wanted = []  # (client, username, expected, how the password is made)
    for i in range(devices):
        device = f"d-{i:05d}"
        own = i % 10 == 0
        key = DEVICE_KEY if own else PRODUCT_KEY
        method = ("md5", "sha256")[i % 2]
        rows.append(f"mqtt,P1,{device},,{key},{method},{later}")
        wanted.append((device, "P1", 1, None))
        kind = i % 8
        if kind == 0:
            rows.append(f"mqtt,P1,{device},,{OTHER_KEY},md5,{later}")  # wrong key
        elif kind == 1:
            rows.append(f"mqtt,P1,{device},,{key},md5,1000")  # expired
        elif kind == 2:
            rows.append(f"mqtt,P1,{device},,{key},sha1,{later}")  # a method not allowed
        elif kind == 3:
            rows.append(f"user,,,{device},{key},md5,{later}")  # a user token
        elif kind == 4:
            rows.append(f"mqtt,P9,{device},,{key},md5,{later}")  # a product with no key
        elif kind == 5:
            rows.append(f"mqtt,P1,{device},,{PRODUCT_KEY if own else DEVICE_KEY},md5,{later}")
        else:
            rows.append(f"mqtt,P1,{device},,{key},md5,{later}")  # misused below
        wanted.append((device, "P9" if kind == 4 else "P1", 0, kind))
    csv_path = os.path.join(folder, "rows.csv")
    with open(csv_path, "w") as f:
        f.write("\n".join(rows) + "\n")
    out = subprocess.run([program, "batch", csv_path], capture_output=True, text=True, check=True)
    tokens = [line.rsplit(",", 1)[1] for line in out.stdout.splitlines()[1:]]
    lines = []
    for (client, username, expected, kind), token in zip(wanted, tokens):
        if kind == 6:
            client = client[:-1] + ("1" if client[-1] != "1" else "2")  # another device's
        elif kind == 7:
            token = (token[:-8] + ("A" if token[-8] != "A" else "B") + token[-7:]
                     if len(lines) % 3 else "garbage")
        lines.append(f"{client} {username} {token} {expected}")
    path = os.path.join(folder, "credentials")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path, sum(1 for w in wanted if w[2])


def start_broker(folder, plugin, keys):
    port = free_port()
    conf = os.path.join(folder, f"broker-{port}.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nmax_keepalive 60\n")
        if plugin:
            f.write(f"allow_anonymous false\nplugin {plugin}\nplugin_opt_keys {keys}\n"
                    "plugin_opt_methods md5 sha256\n")
        else:
            f.write("allow_anonymous true\n")
    process = subprocess.Popen(["taskset", "-c", "0", "mosquitto", "-c", conf],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit("the broker stopped at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    sys.exit("the broker did not listen")


def load(generator, port, credentials, connects, concurrency):
    out = subprocess.run(["taskset", "-c", "1", generator, str(port), credentials, str(connects),
                          "120", str(concurrency)], capture_output=True, text=True, check=True)
    total, valid, accepted, refused, false_accepts, false_refusals, errors, seconds = (
        out.stdout.split())
    return {"connects": int(total), "valid": int(valid), "accepted": int(accepted),
            "refused": int(refused),
            "false_accepts": int(false_accepts), "false_refusals": int(false_refusals),
            "errors": int(errors), "rate": int(total) / float(seconds)}


def keys_load(loader, folder, devices):
    path = os.path.join(folder, "million.keys")
    with open(path, "w") as f:
        f.write(f"products/P1 {PRODUCT_KEY}\n")
        for i in range(devices):
            f.write(f"products/P1/devices/device-{i:07d} {DEVICE_KEY}\n")
    size = os.path.getsize(path)
    keys, seconds, kib = subprocess.run([loader, path], capture_output=True, text=True,
                                        check=True).stdout.split()
    os.remove(path)
    return int(keys), float(seconds), int(kib), size


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks the parts run")
    args = parser.parse_args()
    program = os.path.join(args.build, "cli", "miraveltoken")
    plugin = os.path.abspath(os.path.join(args.build, "broker", "mosquitto_miraveltoken.so"))
    generator = os.path.join(args.build, "bench", "connect_load")
    loader = os.path.join(args.build, "bench", "key_table_load")
    devices, connects, rounds = (200, 2000, 1) if args.smoke else (4000, 100_000, 3)
    concurrency = 32

    folder = tempfile.mkdtemp(prefix="miraveltoken-broker-bench-", dir="/dev/shm")
    os.chmod(folder, 0o755)
    # The broker drops root before it loads the plugin: a copy it can reach wherever the build is.
    plugin = shutil.copy(plugin, os.path.join(folder, os.path.basename(plugin)))
    os.chmod(plugin, 0o644)
    try:
        keys = os.path.join(folder, "keys")
        with open(keys, "w") as f:
            f.write(f"products/P1 {PRODUCT_KEY}\n")
            f.writelines(f"products/P1/devices/d-{i:05d} {DEVICE_KEY}\n"
                         for i in range(0, devices, 10))
        os.chmod(keys, 0o644)
        credentials, valid = make_credentials(program, folder, devices)
        everyone = os.path.join(folder, "everyone")
        with open(credentials) as f, open(everyone, "w") as g:
            g.writelines(line.rsplit(" ", 1)[0] + " 1\n" for line in f)
        with_plugin, without = [], []
        for _ in range(rounds):
            for runs, use_plugin, path in ((with_plugin, True, credentials),
                                           (without, False, everyone)):
                process, port = start_broker(folder, plugin if use_plugin else None, keys)
                result = load(generator, port, path, connects, concurrency)
                result["broker_up"] = process.poll() is None
                process.terminate()
                process.wait(timeout=20)
                runs.append(result)
        keys_count, load_seconds, load_kib, size = keys_load(loader, folder,
                                                             10_000 if args.smoke else 1_000_000)
    finally:
        subprocess.run(["rm", "-rf", folder])

    ours = statistics.median(r["rate"] for r in with_plugin)
    peer = statistics.median(r["rate"] for r in without)
    ratio = ours / peer
    print(f"{connects:,} connects a run, {concurrency} at a time, {rounds} runs each, over "
          f"{2 * devices:,} credentials of which {valid:,} are valid")
    print("| what | with the plugin | peer | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    print(f"| connects per second | {ours:,.0f} | no plugin, anonymous: {peer:,.0f} | "
          f"{ratio:.2f} | ≥ {GOAL:g} | {'yes' if ratio >= GOAL else 'NO'} |")
    for i, run in enumerate(with_plugin):
        print(f"run {i + 1}: {run['connects']:,} connects, {run['accepted']:,} accepted of "
              f"{run['valid']:,} valid, false accepts {run['false_accepts']}, false refusals "
              f"{run['false_refusals']}, errors {run['errors']}, broker up: {run['broker_up']}")
    print(f"keys file of {keys_count:,} entries ({size / 2**20:.0f} MiB): loaded in "
          f"{load_seconds:.2f} s, holding {load_kib / 1024:.0f} MiB "
          f"({load_kib * 1024 / keys_count:.0f} bytes a key)")
    wrong = [r for r in with_plugin + without
             if r["false_accepts"] or r["false_refusals"] or r["errors"] or not r["broker_up"]
             or r["accepted"] != r["valid"]]
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
