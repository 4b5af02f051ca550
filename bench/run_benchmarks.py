#!/usr/bin/env python3
"""Runs the benchmarks of scripts/bench.sh and prints each figure beside its peer's, as ratios
against the goals, in one Markdown table. Work files go to /dev/shm: disk writeback would swing
the timings."""
import argparse
import contextlib
import hashlib
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
PYTHON = "/usr/bin/python3"  # Debian's, as on a fresh machine
ONE_CORE = {0}
TWO_CORES = {0, 1}


@contextlib.contextmanager
def pinned(cores):
    """Runs what is started meanwhile on these cores: children inherit the affinity, and no
    wrapper program adds its own start to theirs."""
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        yield
    finally:
        os.sched_setaffinity(0, previous)


def run(command, stdin=None, stdout=None, env=None):
    """Runs a command; returns (wall seconds, peak resident KiB). GNU time reads the peak: a
    child of this script would count the script's own memory, copied or shared until exec."""
    peak_path = os.path.join(WORK, "peak")
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_path] + command, stdin=stdin,
                   stdout=stdout or subprocess.DEVNULL, env=env, check=True)
    seconds = time.perf_counter() - start
    with open(peak_path) as f:
        return seconds, int(f.read().split()[-1])


def write_rows(path, count, seed=1):
    """MQTT password rows: products, devices, the three methods in turn, expiries to come."""
    methods = ("md5", "sha1", "sha256")
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write("type,product_id,device_name,method,et\n")
        for i in range(count):
            f.write(f"mqtt,P{rng.randrange(1000):04d}xxxx,device-{i:08d},{methods[i % 3]},"
                    f"{2000000000 + rng.randrange(10 ** 8)}\n")


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def engine_rows(build, min_time, repetitions):
    out = os.path.join(WORK, "engine.json")
    # Repeated and interleaved, each figure the median of its runs: a slow spell of a shared
    # machine then weighs on ours and the peer's alike.
    with pinned(ONE_CORE):
        run([os.path.join(build, "bench", "engine_bench"), f"--benchmark_min_time={min_time}",
             f"--benchmark_repetitions={repetitions}", "--benchmark_enable_random_interleaving",
             "--benchmark_format=json", f"--benchmark_out={out}"])
    with open(out) as f:
        benchmarks = json.load(f)["benchmarks"]
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    results = {b["run_name"]: b["real_time"] for b in medians or benchmarks}
    rows = []
    # authd's goal for one verification: at most 1.5 times OpenSSL's bare HMAC, Base64 and compare,
    # with keys prepared or held as their states for the one method accepted. Held as their bytes,
    # for several methods, a verification also hashes the key's two pad blocks: no goal.
    goals = {"digest-64KiB": 0.9, "hmac-prepared": 1.0, "token": None, "verify": 1 / 1.5,
             "verify-key-states": 1 / 1.5, "verify-key-bytes": None}
    for name, ours in sorted(results.items(), key=lambda item: (list(goals).index(
            item[0].split("/")[0]), item[0])):
        if not name.endswith("/ours"):
            continue
        peer = results[name[: -len("/ours")] + "/openssl"]
        group = name.split("/")[0]
        goal = goals[group]
        if "portable" in name:
            goal = None  # the fallback for processors without the SHA extensions
        rows.append((name[: -len("/ours")], f"{ours:,.0f} ns", f"OpenSSL {peer:,.0f} ns",
                     peer / ours, goal))
    return rows


def batch_rows(build, rows_count, rounds):
    program = os.path.join(build, "cli", "miraveltoken")
    loop = os.path.join(build, "bench", "openssl_batch_loop")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_batch.py")
    rows_path = os.path.join(WORK, "rows.csv")
    key_path = os.path.join(WORK, "key")
    with open(key_path, "w") as f:
        f.write(KEY + "\n")
    write_rows(rows_path, rows_count)
    commands = {  # name: (cores, command)
        "batch --jobs 1": (ONE_CORE, [program, "batch", rows_path, "--key-file", key_path,
                                      "--jobs", "1"]),
        "batch --jobs 2": (TWO_CORES, [program, "batch", rows_path, "--key-file", key_path,
                                       "--jobs", "2"]),
        "C++ loop over OpenSSL HMAC()": (ONE_CORE, [loop, key_path]),
        "Python (csv, hmac)": (ONE_CORE, [PYTHON, script, key_path]),
    }
    times = {name: [] for name in commands}
    memory = {}
    outputs = {}
    for _ in range(rounds):  # interleaved, so that a slow spell of the machine hits all alike
        for name, (cores, command) in commands.items():
            out_path = os.path.join(WORK, "out-" + name.split()[0] + name.split()[-1] + ".csv")
            with open(rows_path, "rb") as stdin, open(out_path, "wb") as stdout, pinned(cores):
                seconds, kib = run(command, stdin=stdin, stdout=stdout)
            times[name].append(seconds)
            memory[name] = max(memory.get(name, 0), kib)
            outputs[name] = digest_of(out_path)
    if len(set(outputs.values())) != 1:
        sys.exit("the four programs wrote different tokens: " + json.dumps(outputs, indent=1))
    rate = {name: rows_count / statistics.median(t) for name, t in times.items()}
    ours = rate["batch --jobs 1"]
    table = [
        (f"batch, {rows_count:,} rows, one core", f"{ours / 1000:,.0f} k tokens/s",
         f"Python {rate['Python (csv, hmac)'] / 1000:,.0f} k/s", ours / rate["Python (csv, hmac)"],
         10.0),
        (f"batch, {rows_count:,} rows, one core", f"{ours / 1000:,.0f} k tokens/s",
         f"C++ loop {rate['C++ loop over OpenSSL HMAC()'] / 1000:,.0f} k/s",
         ours / rate["C++ loop over OpenSSL HMAC()"], 2.0),
        ("batch on two cores", f"{rate['batch --jobs 2'] / 1000:,.0f} k tokens/s",
         "itself on one core", rate["batch --jobs 2"] / ours, 1.7),
    ]
    details = "; ".join(f"{name}: {statistics.median(times[name]):.2f} s, peak "
                        f"{memory[name] / 1024:.1f} MiB" for name in commands)
    return table, details


def memory_row(build, counts):
    """Peak memory of batch over ever longer inputs. Flat: ten thousand times the rows take at
    most a third more memory, which is what the jobs' buffers hold once they fill."""
    program = os.path.join(build, "cli", "miraveltoken")
    peaks = []
    for count in counts:
        path = os.path.join(WORK, f"rows-{count}.csv")
        write_rows(path, count, seed=count)
        _, kib = run([program, "batch", path, "--key", KEY, "--output", os.devnull])
        os.remove(path)
        peaks.append(kib)
    steps = ", ".join(f"{count:,}: {kib / 1024:.1f} MiB" for count, kib in zip(counts, peaks))
    return (f"batch peak memory, {counts[0]:,} → {counts[-1]:,} rows", steps,
            "itself on the shortest input", peaks[0] / peaks[-1], 0.75)


def spawn_and_wait(command, env):
    """Wall time of one run; posix_spawn, so that this script's size adds no fork to it."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        pid = os.posix_spawn(command[0], command, env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
        _, status = os.waitpid(pid, 0)
        seconds = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(command)} failed")
    return seconds


def startup_row(build, runs):
    program = os.path.join(build, "cli", "miraveltoken")
    env = dict(os.environ, MIRAVELTOKEN_KEY=KEY)
    ours = [program, "compute", "--product-id", "TQ5378xxxx", "--device-name", "xxx-0001", "--et",
            "2000000000"]  # ahead: no warning to write
    peer = [PYTHON, "-c",
            "import base64, hashlib, hmac, os\n"
            "key = base64.b64decode(os.environ['MIRAVELTOKEN_KEY'])\n"
            "print(base64.b64encode(hmac.new(key, b'2000000000\\nmd5\\nproducts/TQ5378xxxx/"
            "devices/xxx-0001\\n2018-10-31', hashlib.md5).digest()).decode())"]
    times = {"ours": [], "peer": []}
    with pinned(ONE_CORE):
        for _ in range(runs):
            times["ours"].append(spawn_and_wait(ours, env))
            times["peer"].append(spawn_and_wait(peer, env))
    ours_ms = statistics.median(times["ours"]) * 1000
    peer_ms = statistics.median(times["peer"]) * 1000
    # Here a smaller figure is better: the goal, at most a tenth of the peer's time, is shown
    # as its reciprocal.
    return ("compute, start to exit", f"{ours_ms:.1f} ms", f"python3 -c {peer_ms:.1f} ms",
            peer_ms / ours_ms, 10.0)


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    flags = open("/proc/cpuinfo").read()
    sha = "SHA extensions" if " sha_ni" in flags else "no SHA extensions"
    return f"{model}, {os.cpu_count()} cores, {sha}; Linux {platform.release()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build", help="the bench preset's build folder")
    parser.add_argument("--smoke", action="store_true",
                        help="tiny sizes: checks that every part runs, measures nothing")
    args = parser.parse_args()
    smoke = args.smoke
    table = engine_rows(args.build, "0.01" if smoke else "0.2", 1 if smoke else 7)
    batch, peaks = batch_rows(args.build, 2000 if smoke else 1_000_000, 1 if smoke else 3)
    table += batch
    table.append(memory_row(args.build, (1000, 20_000) if smoke else (1000, 100_000, 10_000_000)))
    table.append(startup_row(args.build, 3 if smoke else 101))

    print(f"Measured on: {machine()}")
    print("Ratios are MiravelToken's speed over its peer's (for start-up: the peer's time over "
          "ours; for memory: the small run's peak over the large one's). Single-core rows are "
          "pinned to core 0.\n")
    print("| what | MiravelToken | peer | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for what, ours, peer, ratio, goal in table:
        goal_text = f"≥ {goal:.3g}" if goal is not None else ""
        met = "" if goal is None else ("yes" if ratio >= goal else "NO")
        print(f"| {what} | {ours} | {peer} | {ratio:.2f} | {goal_text} | {met} |")
    print(f"\nBatch runs (medians): {peaks}.")


if __name__ == "__main__":
    WORK = tempfile.mkdtemp(prefix="miraveltoken-bench-", dir="/dev/shm")
    try:
        main()
    finally:
        subprocess.run(["rm", "-rf", WORK])
