#!/usr/bin/env python3
"""The Python package beside the same work in plain Python (hmac, base64 and the escaping by
hand, as a service writes it without the package): token and verify one call at a time on one
core, and tokens() over a million requests on one core and on two. Prints a table of ratios.
Usage: python_package_bench.py BUILD_DIR [--smoke]"""

import base64
import hashlib
import hmac
import os
import subprocess
import sys
import time

from python_batch import device_token

KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
ET = 1893427200


def plain_token(product, device, key, method, et):
    """A service's token without the package: the key text decoded each time, as ours is."""
    return device_token(base64.b64decode(key), product, device, method, et)


def unescape(text):
    parts = text.split("%")
    return parts[0] + "".join(chr(int(part[:2], 16)) + part[2:] for part in parts[1:])


def plain_verify(token, key, now):
    fields = dict(item.split("=", 1) for item in token.split("&"))
    res, et, method = unescape(fields["res"]), int(fields["et"]), fields["method"]
    to_sign = f"{et}\n{method}\n{res}\n{fields['version']}".encode()
    expected = base64.b64encode(hmac.new(base64.b64decode(key), to_sign, getattr(hashlib, method)).digest()).decode()
    return hmac.compare_digest(expected, unescape(fields["sign"])) and et >= now


def rate(function, seconds):
    count, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        for i in range(100):
            function(count + i)
        count += 100
    return count / seconds


def one_at_a_time(miraveltoken, seconds):
    token = miraveltoken.token(product_id="TQ5378xxxx", device_name="device-1", key=KEY, method="sha256", et=ET)
    assert token == plain_token("TQ5378xxxx", "device-1", KEY, "sha256", ET)
    assert miraveltoken.verify(token, KEY, now=0).valid and plain_verify(token, KEY, 0)
    cases = {
        "token": (lambda i: miraveltoken.token(product_id="TQ5378xxxx", device_name=f"device-{i % 1000}", key=KEY, method="sha256", et=ET),
                  lambda i: plain_token("TQ5378xxxx", f"device-{i % 1000}", KEY, "sha256", ET)),
        "verify": (lambda i: miraveltoken.verify(token, KEY, now=0), lambda i: plain_verify(token, KEY, 0)),
    }
    rows = []
    for name, (ours, peer) in cases.items():
        runs = sorted((rate(ours, seconds), rate(peer, seconds)) for _ in range(3))
        ours_rate, peer_rate = runs[1]
        rows.append((f"{name}, one call at a time, one core", ours_rate, peer_rate, 5))
    return rows


def batch(count):
    """tokens() over count requests, timed inside a child pinned to the cores given."""
    code = f"""
import time, miraveltoken
requests = [dict(product_id="TQ5378xxxx", device_name=f"device-{{i}}", key="{KEY}", method="sha256", et={ET}) for i in range({count})]
start = time.perf_counter(); tokens = miraveltoken.tokens(requests, threads=len(__import__("os").sched_getaffinity(0)))
print(time.perf_counter() - start)
"""
    return code


def timed_child(code, cores):
    out = subprocess.run(["taskset", "-c", cores, sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    return float(out.stdout.strip())


def main():
    build = sys.argv[1]
    smoke = "--smoke" in sys.argv
    sys.path.insert(0, os.path.join(build, "python"))
    os.environ["PYTHONPATH"] = os.path.join(build, "python")
    import miraveltoken

    os.sched_setaffinity(0, {0})
    rows = one_at_a_time(miraveltoken, 0.05 if smoke else 1.0)

    count = 20_000 if smoke else 1_000_000
    plain = f"""
import time, sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from python_package_bench import plain_token
start = time.perf_counter()
tokens = [plain_token("TQ5378xxxx", f"device-{{i}}", "{KEY}", "sha256", {ET}) for i in range({count})]
print(time.perf_counter() - start)
"""
    plain_seconds = timed_child(plain, "0")
    one_core = timed_child(batch(count), "0")
    two_cores = timed_child(batch(count), "0,1") if os.cpu_count() >= 2 else one_core
    rows.append((f"tokens() of {count:,} requests, one core", count / one_core, count / plain_seconds, 20))
    rows.append((f"tokens() of {count:,} requests, two cores against one", count / two_cores, count / one_core, None))

    print("| what | MiravelToken | peer | ratio | goal |")
    print("|---|---|---|---|---|")
    for what, ours, peer, goal in rows:
        goal_text = "reported" if goal is None else (f"≥ {goal}: met" if ours / peer >= goal else f"≥ {goal}: NOT MET")
        print(f"| {what} | {ours:,.0f}/s | {peer:,.0f}/s | {ours / peer:.1f} | {goal_text} |")


if __name__ == "__main__":
    main()
