#!/usr/bin/env python3
"""miraveltoken-authd under load: wrk (Lua) asks /auth/request with a mix of valid and refused
tokens, first of authd, then of nginx answering every question with a fixed 204 on the same
core; the rate of one over the other, authd's p99 latency, and that every answer of authd was
right. Then a keys file of 1,000,000 devices: authd's memory, its reload time, and how long
requests wait while it reloads. Servers listen on 127.0.0.1 only, are pinned (server core 0,
load core 1), run for a bounded time, and are stopped by their process IDs.

Usage: authd_bench.py BUILD [--smoke]   (BUILD: the bench preset's build folder)"""
import argparse
import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
OTHER_KEY = "c29tZW9uZS1lbHNlcy1rZXk="
GOAL = 0.9

LUA = r"""
-- The tokens in turn; wrk counts the answers that are not 2xx, which must be the refused ones.
local tokens = {}
for line in io.lines(os.getenv("TOKENS")) do
  tokens[#tokens + 1] = line:match("^%d (.*)$")
end
local next_token = 0
function request()
  next_token = next_token % #tokens + 1
  return wrk.format("GET", "/auth/request", {Authorization = tokens[next_token]})
end
function done(summary, latency, requests)
  io.write(string.format("p99_us %d\n", latency:percentile(99)))
end
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(process, port):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            sys.exit(f"{process.args} stopped at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    process.kill()
    sys.exit(f"{process.args} did not listen")


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def make_tokens(program, folder, count):
    """Lines "VALID TOKEN": user tokens signed with the key, and a share refused every way."""
    rows = ["type,user_id,key,et"]
    later = int(time.time()) + 86400
    valid = []
    for i in range(count):
        kind = i % 4
        key = OTHER_KEY if kind == 1 else KEY
        et = 1000 if kind == 2 else later
        user = f"nobody-{i}" if kind == 3 else f"u-{i % 1000}"
        rows.append(f"user,{user},{key},{et}")
        valid.append(kind == 0)
    path = os.path.join(folder, "rows.csv")
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")
    out = subprocess.run([program, "batch", path], capture_output=True, text=True, check=True)
    tokens = [line.rsplit(",", 1)[1] for line in out.stdout.splitlines()[1:]]
    tokens_path = os.path.join(folder, "tokens")
    with open(tokens_path, "w") as f:
        f.writelines(f"{int(ok)} {token}\n" for ok, token in zip(valid, tokens))
    return tokens_path, sum(valid) / len(valid)


def wrk(port, tokens, script, seconds):
    env = dict(os.environ, TOKENS=tokens)
    out = subprocess.run(["taskset", "-c", "1", "wrk", "-t1", "-c32", f"-d{seconds}s",
                          "-s", script, f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    rate = float(out.split("Requests/sec:")[1].split()[0])
    p99 = int(out.split("p99_us")[1].split()[0])
    non2xx = int(out.split("Non-2xx or 3xx responses:")[1].split()[0]) if "Non-2xx" in out else 0
    total = int(out.split(" requests in ")[0].split()[-1])
    return rate, p99, non2xx, total


def load_rates(build, folder, seconds, rounds):
    program = os.path.join(build, "cli", "miraveltoken")
    authd = os.path.join(build, "authd", "miraveltoken-authd")
    tokens, valid_share = make_tokens(program, folder, 4000)
    keys = os.path.join(folder, "keys")
    with open(keys, "w") as f:
        f.writelines(f"userid/u-{i} {KEY}\n" for i in range(1000))
    script = os.path.join(folder, "mix.lua")
    with open(script, "w") as f:
        f.write(LUA)
    results = {"authd": [], "nginx": []}
    for _ in range(rounds):
        port = free_port()
        server = subprocess.Popen(["taskset", "-c", "0", authd, "--keys", keys, "--listen",
                                   f"127.0.0.1:{port}", "--threads", "1"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(server, port)
        rate, p99, non2xx, total = wrk(port, tokens, script, seconds)
        up = server.poll() is None
        stop(server)
        # Every answer right: the refused share of the answers is the refused share sent.
        refused_share = non2xx / total
        results["authd"].append((rate, p99, abs(refused_share - (1 - valid_share)) < 0.01 and up))
        port = free_port()
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    f"pid {folder}/nginx.pid;\nerror_log {folder}/nginx-error.log;\n"
                    f"events {{ worker_connections 1024; }}\nhttp {{ access_log off;\n"
                    f"server {{ listen 127.0.0.1:{port}; location / {{ return 204; }} }} }}\n")
        server = subprocess.Popen(["taskset", "-c", "0", "nginx", "-c", conf, "-p", folder],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(server, port)
        rate, p99, _, _ = wrk(port, tokens, script, seconds)
        stop(server)
        results["nginx"].append((rate, p99, True))
    return results, valid_share


def reload_million(build, folder, devices):
    """authd's memory with a million device keys, how long a reload takes, and the longest a
    request waited meanwhile."""
    authd = os.path.join(build, "authd", "miraveltoken-authd")
    keys = os.path.join(folder, "million.keys")
    with open(keys, "w") as f:
        f.write(f"products/P1 {KEY}\n")
        f.writelines(f"products/P1/devices/device-{i:07d} {KEY}\n" for i in range(devices))
    port = free_port()
    log = os.path.join(folder, "authd.log")
    with open(log, "w") as out:
        server = subprocess.Popen(["taskset", "-c", "0", authd, "--keys", keys, "--listen",
                                   f"127.0.0.1:{port}", "--threads", "1"], stdout=out, stderr=out)
    wait_listening(server, port)
    with open(f"/proc/{server.pid}/status") as f:
        rss = int(next(line for line in f if line.startswith("VmRSS:")).split()[1])
    waits, stop_load = [], threading.Event()

    def load():
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        deadline = time.monotonic() + 120
        for _ in range(1_000_000):  # bounded in count and in time
            if stop_load.is_set() or time.monotonic() > deadline:
                break
            start = time.perf_counter()
            connection.request("GET", "/healthz")
            connection.getresponse().read()
            waits.append(time.perf_counter() - start)
        connection.close()

    loader = threading.Thread(target=load)
    loader.start()
    time.sleep(0.5)
    before = open(log).read().count(" read from ")
    start = time.perf_counter()
    server.send_signal(signal.SIGHUP)
    while open(log).read().count(" read from ") == before:
        if time.perf_counter() - start > 120:
            sys.exit("the reload did not end")
        time.sleep(0.01)
    reload_seconds = time.perf_counter() - start
    time.sleep(0.5)
    stop_load.set()
    loader.join()
    stop(server)
    return devices + 1, os.path.getsize(keys), rss, reload_seconds, max(waits), len(waits)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks the parts run")
    args = parser.parse_args()
    seconds, rounds, devices = (1, 1, 10_000) if args.smoke else (10, 3, 1_000_000)
    folder = tempfile.mkdtemp(prefix="miraveltoken-authd-bench-", dir="/dev/shm")
    os.chmod(folder, 0o755)
    try:
        results, valid_share = load_rates(args.build, folder, seconds, rounds)
        keys, size, rss, reload_seconds, longest, answered = reload_million(args.build, folder,
                                                                            devices)
    finally:
        subprocess.run(["rm", "-rf", folder])
    ours = statistics.median(r[0] for r in results["authd"])
    peer = statistics.median(r[0] for r in results["nginx"])
    ratio = ours / peer
    print(f"/auth/request under wrk (1 thread, 32 connections, {seconds} s, {rounds} runs each), "
          f"{valid_share:.0%} of the tokens valid, the servers on core 0 and wrk on core 1")
    print("| what | authd | peer | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    print(f"| requests per second | {ours:,.0f} | nginx, a fixed 204: {peer:,.0f} | {ratio:.2f} | "
          f"≥ {GOAL:g} | {'yes' if ratio >= GOAL else 'NO'} |")
    print(f"| p99 latency | {statistics.median(r[1] for r in results['authd']):,} µs | nginx "
          f"{statistics.median(r[1] for r in results['nginx']):,} µs | | | |")
    right = all(r[2] for r in results["authd"])
    print(f"every answer of authd right in every run (the refused share as sent, authd up): "
          f"{'yes' if right else 'NO'}")
    print(f"keys file of {keys:,} entries ({size / 2**20:.0f} MiB): authd holds {rss / 1024:.0f} "
          f"MiB resident; a reload takes {reload_seconds:.2f} s; meanwhile {answered:,} requests "
          f"were answered, the slowest in {longest * 1000:.1f} ms")
    return 0 if right else 1


if __name__ == "__main__":
    sys.exit(main())
