#!/usr/bin/env python3
"""Devices connecting through a two-node RabbitMQ cluster (scripts/cluster.sh), over the same
connects in four ways on the same running cluster: each node verifying inside itself with the
plugin; each node asking its own authd; RabbitMQ's own user database holding every device as a
user whose password is its token; and rabbitmq_auth_backend_cache in front of authd. About one connect in ten is invalid (a token made
with another key), and each way must accept exactly the valid ones. Both nodes take load at once,
from one connect generator each. The ways alternate over the rounds and the medians are compared.
Loopback only; every run is bounded in connects and in time.

Usage: cluster_bench.py BUILD [--smoke]   (BUILD: the bench preset's build folder)"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "cHJvZHVjdC1rZXktb2YtUDE="
OTHER_KEY = "c29tZW9uZS1lbHNlcy1rZXk="
# The least ratio to RabbitMQ's own users that each way is held to.
GOALS = {"plugin": 1.0, "authd": 0.8}
HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "scripts", "cluster.sh")

# The authentication backends of each way, set on the running nodes (RabbitMQ reads them at
# every login).
WAYS = {
    "plugin": "[rabbit_auth_backend_miraveltoken]",
    "authd": "[rabbit_auth_backend_http]",
    "internal": "[rabbit_auth_backend_internal]",
    "cache": "[rabbit_auth_backend_cache]",
}


def tokens(program, folder, devices, key):
    later = int(time.time()) + 86400
    path = os.path.join(folder, f"rows-{key[:4]}.csv")
    with open(path, "w") as f:
        f.write("type,product_id,device_name,key,method,et\n")
        f.writelines(f"mqtt,P1,d-{i:05d},{key},md5,{later}\n" for i in range(devices))
    out = subprocess.run([program, "batch", path], capture_output=True, text=True, check=True)
    return [line.rsplit(",", 1)[1] for line in out.stdout.splitlines()[1:]]


def credentials(folder, name, rows):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.writelines(f"{client} {username} {password} {int(valid)}\n"
                     for client, username, password, valid in rows)
    return path


def password_hash(password):
    """RabbitMQ's stored form of a password: Base64 of a 4-byte salt and SHA-256(salt, password)."""
    salt = secrets.token_bytes(4)
    return base64.b64encode(salt + hashlib.sha256(salt + password.encode()).digest()).decode()


def ctl(cluster_env, node, *args):
    return subprocess.run(["/usr/lib/rabbitmq/bin/rabbitmqctl", "-n", f"n{node}@localhost", *args],
                          env=cluster_env, capture_output=True, text=True, timeout=300, check=True)


def use(cluster_env, way):
    for node in (1, 2):
        ctl(cluster_env, node, "eval", f"application:set_env(rabbit, auth_backends, {WAYS[way]}).")
        ctl(cluster_env, node, "eval", "application:set_env(rabbitmq_auth_backend_cache, "
            "cached_backend, rabbit_auth_backend_http).")


def cpu_seconds(pids):
    """The processor time the processes have used, user and system."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def load(generator, ports, paths, connects, concurrency, watched):
    """One generator a node, at once; the sums of their counts, the rate over both, and the
    processor time of each group of watched processes over the run."""
    before = {name: cpu_seconds(pids) for name, pids in watched.items()}
    runs = [subprocess.Popen([generator, str(port), path, str(connects), "120", str(concurrency)],
                             stdout=subprocess.PIPE, text=True) for port, path in zip(ports, paths)]
    totals = [0] * 7
    seconds = 0.0
    for run in runs:
        out, _ = run.communicate(timeout=300)
        fields = out.split()
        for i in range(7):
            totals[i] += int(fields[i])
        seconds = max(seconds, float(fields[7]))
    names = ("connects", "valid", "accepted", "refused", "false_accepts", "false_refusals",
             "errors")
    result = dict(zip(names, totals))
    result["rate"] = result["connects"] / seconds
    result["cpu"] = {name: cpu_seconds(pids) - before[name] for name, pids in watched.items()}
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks the parts run")
    args = parser.parse_args()
    program = os.path.join(args.build, "cli", "miraveltoken")
    authd = os.path.join(args.build, "authd", "miraveltoken-authd")
    plugins = os.path.join(args.build, "rabbitmq", "plugins")
    generator = os.path.join(args.build, "bench", "connect_load")
    devices, connects, rounds = (100, 1000, 1) if args.smoke else (2000, 10_000, 3)
    concurrency = 16

    folder = tempfile.mkdtemp(prefix="miraveltoken-cluster-bench-", dir="/dev/shm")
    keys = os.path.join(folder, "keys")
    with open(keys, "w") as f:
        f.write(f"products/P1 {KEY}\n")
    os.chmod(keys, 0o600)
    cluster_dir = os.path.join(folder, "cluster")
    env = dict(os.environ, MIRAVEL_CLUSTER_DIR=cluster_dir, MIRAVEL_KEYS=keys,
               MIRAVEL_AUTHD=authd, MIRAVEL_PLUGINS_DIR=plugins, MIRAVEL_VERIFIER="both")
    results = {way: [] for way in WAYS}
    try:
        subprocess.run(["bash", SCRIPT, "start", "2"], env=env, check=True, timeout=900,
                       stdout=subprocess.DEVNULL)
        settings = {}
        with open(os.path.join(cluster_dir, "cluster.env")) as f:
            for line in f:
                name, _, value = line.strip().partition("=")
                settings[name] = value
        cluster_env = dict(os.environ, HOME=cluster_dir, ERL_EPMD_PORT=settings["EPMD_PORT"])
        ports = [int(settings[f"NODE{n}_MQTT"]) for n in (1, 2)]
        watched = {what: [int(open(os.path.join(cluster_dir, f"n{n}", f"{what}.pid")).read())
                          for n in (1, 2)] for what in ("node", "authd")}

        own = tokens(program, folder, devices, KEY)
        wrong = tokens(program, folder, devices, OTHER_KEY)
        # Each device as authd sees it (product as username) and as RabbitMQ's own database
        # does (the device as the user); every tenth with a token of another key.
        by_authd, by_internal = [], []
        for i in range(devices):
            valid = i % 10 != 3
            device = f"d-{i:05d}"
            password = own[i] if valid else wrong[i]
            by_authd.append((device, "P1", password, valid))
            by_internal.append((device, device, password, valid))
        definitions = os.path.join(folder, "definitions.json")
        with open(definitions, "w") as f:
            json.dump({"users": [{"name": f"d-{i:05d}", "password_hash": password_hash(own[i]),
                                  "hashing_algorithm": "rabbit_password_hashing_sha256",
                                  "tags": []} for i in range(devices)],
                       "permissions": [{"user": f"d-{i:05d}", "vhost": "/", "configure": ".*",
                                        "write": ".*", "read": ".*"} for i in range(devices)]}, f)
        ctl(cluster_env, 1, "import_definitions", definitions)
        halves = {}
        for way, rows in (("plugin", by_authd), ("authd", by_authd), ("internal", by_internal),
                          ("cache", by_authd)):
            halves[way] = [credentials(folder, f"{way}-{n}", rows[n::2]) for n in (0, 1)]
        # A first run of each way that is not counted, for the nodes' and the cache's warm-up;
        # then the ways in a turning order, so that no way always follows the same one.
        order = list(WAYS)
        for way in order:
            use(cluster_env, way)
            load(generator, ports, halves[way], connects // 10, concurrency, watched)
        for round_number in range(rounds):
            turn = round_number % len(order)
            for way in order[turn:] + order[:turn]:
                use(cluster_env, way)
                results[way].append(load(generator, ports, halves[way], connects, concurrency,
                                         watched))
    finally:
        subprocess.run(["bash", SCRIPT, "stop"], env=env, timeout=300,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(folder, ignore_errors=True)

    rate = {way: statistics.median(r["rate"] for r in runs) for way, runs in results.items()}
    print(f"two nodes, {connects:,} connects at each a run, {concurrency} at a time at each, "
          f"{rounds} runs each way, over {devices:,} devices of which a tenth with a wrong token")
    print("| connects per second through the cluster | rate | ratio to RabbitMQ's own users |"
          " goal | met |")
    print("|---|---|---|---|---|")
    for way, what in (("plugin", "each node verifying inside itself (the plugin)"),
                      ("authd", "each node asking its own authd"),
                      ("internal", "RabbitMQ's own user database"),
                      ("cache", "rabbitmq_auth_backend_cache in front of authd")):
        ratio = rate[way] / rate["internal"]
        goal = f"≥ {GOALS[way]:g}" if way in GOALS else ""
        met = ("yes" if ratio >= GOALS[way] else "NO") if way in GOALS else ""
        print(f"| {what} | {rate[way]:,.0f} | {ratio:.2f} | {goal} | {met} |")
    # The processor time a connect costs the whole machine's servers: steadier than the rates
    # while the machine's speed drifts, and it shows which part the time goes to.
    cost = {}
    for way in ("plugin", "authd", "internal"):
        done = sum(r["connects"] for r in results[way])
        node = sum(r["cpu"]["node"] for r in results[way]) / done * 1e3
        authd_cpu = sum(r["cpu"]["authd"] for r in results[way]) / done * 1e3
        cost[way] = node + authd_cpu
        print(f"processor time a connect, {way}: the RabbitMQ nodes {node:.2f} ms, the authds "
              f"{authd_cpu:.3f} ms")
    for way in ("plugin", "authd"):
        print(f"by processor time, the {way}'s way costs {cost[way] / cost['internal']:.2f} times "
              f"RabbitMQ's own user database: a ratio of {cost['internal'] / cost[way]:.2f}")
    wrong_runs = 0
    for way, runs in results.items():
        for i, run in enumerate(runs):
            right = (run["accepted"] == run["valid"] and not run["false_accepts"] and
                     not run["false_refusals"] and not run["errors"])
            wrong_runs += not right
            print(f"{way} run {i + 1}: {run['connects']:,} connects, {run['accepted']:,} accepted"
                  f" of {run['valid']:,} valid, false accepts {run['false_accepts']}, false "
                  f"refusals {run['false_refusals']}, errors {run['errors']}")
    return 1 if wrong_runs else 0


if __name__ == "__main__":
    sys.exit(main())
