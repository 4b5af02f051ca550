#!/usr/bin/python3
"""The shared table of a key in every place, through the command line: each request of the table
given to compute (as it is, and with --json), and each text of the table given to verify and
inspect as the token, with the key and with the token as the key. No output, on either stream,
shows the key.

Usage: key_places_test.py MIRAVELTOKEN"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import harness  # noqa: E402
from harness import check  # noqa: E402
from key_places import KEY, REQUESTS, VERIFICATIONS, shows_key  # noqa: E402


def said(program, *args, stdin=""):
    result = subprocess.run([program, *args], input=stdin, capture_output=True, text=True,
                            timeout=20)
    return result.returncode, result.stdout + result.stderr


def main():
    program = sys.argv[1]
    for request in REQUESTS:
        args = ["compute"]
        for name, value in request.items():
            args += ["--" + name.replace("_", "-"), str(value)]
        for extra in ([], ["--json"]):
            code, text = said(program, *args, *extra)
            check(not shows_key(text), f"compute {request} {extra}: {text}")
    for row in VERIFICATIONS:
        for extra in ([], ["--json"]):
            code, text = said(program, "verify", "--key", row["key"], "--", row["token"], *extra)
            check(code != 0 and not shows_key(text), f"verify {row} {extra}: {code} {text}")
            code, text = said(program, "inspect", *extra, stdin=row["token"])
            check(not shows_key(text), f"inspect {row['token']} {extra}: {text}")
            if KEY not in row["key"]:
                code, text = said(program, "verify", "--key", row["token"], "--", row["key"],
                                  *extra)
                check(not shows_key(text), f"verify, key and token swapped {row}: {text}")
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
