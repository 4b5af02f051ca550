"""What the end-to-end tests of servers share: checks counted into the closing line that ctest
reads, free loopback ports, bounded waits, an MQTT client that stays connected, the README's
configuration blocks, stopping a process by its ID, and certificates for TLS."""
import os
import socket
import subprocess
import sys
import time

_counts = {"passed": 0, "failed": 0}


def check(ok, what):
    """Counts a check, and says which one failed."""
    _counts["passed" if ok else "failed"] += 1
    if not ok:
        print("FAILED:", what, flush=True)


def summary():
    """The closing line, "N passed, N failed", and the exit code that goes with it."""
    print(f"{_counts['passed']} passed, {_counts['failed']} failed")
    return 1 if _counts["failed"] else 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for(condition, what, seconds, log=None):
    """Waits until condition holds; past seconds, ends the test with what it waited for and the
    server's log."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"gave up waiting for {what}" + (f":\n{open(log).read()}" if log else ""))
        time.sleep(0.05)


def still_connected(client, seconds=1.0):
    """Whether an MQTT client (paho) stays connected while its network loop runs for a moment."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if client.loop(timeout=0.05) != 0:
            return False
    return client.is_connected()


def documentation(readme):
    """The README and the pages of docs/ beside it, by path, in that order."""
    folder = os.path.join(os.path.dirname(os.path.abspath(readme)), "docs")
    pages = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".md"))
    return [readme] + pages


def readme_block(readme, first_line, places=None):
    """The indented block that starts with first_line, in the README or a page of docs/, as it
    stands there but for the places (such as its ports and paths) made the test's own; each place
    is checked to be there."""
    for path in documentation(readme):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if f"\n    {first_line}\n" in text:
            break
    start = text.index(f"\n    {first_line}\n") + 1
    block = []
    for line in text[start:].splitlines():
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    config = "\n".join(block).rstrip("\n") + "\n"
    for was, now in (places or {}).items():
        check(was in config, f"the README's block from {first_line!r} has {was}")
        config = config.replace(was, now)
    return config


def stop(process, seconds=20):
    """SIGTERM to the process by its ID, then SIGKILL if it does not end in time; its exit code."""
    if process.poll() is None:
        process.terminate()
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def make_certificates(folder):
    """A CA, a certificate of authd's for 127.0.0.1 and localhost (Erlang's TLS client checks a
    name) and a client's, each signed by the CA, and one that no one signed: (ca, server cert,
    server key, client cert+key, stranger cert+key)."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    path = lambda name: os.path.join(folder, name)  # noqa: E731
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-days", "2", "-subj", "/CN=authd test CA", "-keyout", path("ca.key"), "-out", path("ca.pem"))
    for name, extra in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost"), ("client", "extendedKeyUsage=clientAuth"),
                        ("stranger", "extendedKeyUsage=clientAuth")):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", f"/CN={name}", "-keyout", path(f"{name}.key"), "-out", path(f"{name}.csr"))
        signer = (["-signkey", path(f"{name}.key")] if name == "stranger" else
                  ["-CA", path("ca.pem"), "-CAkey", path("ca.key"), "-CAcreateserial"])
        with open(path(f"{name}.ext"), "w") as f:
            f.write(extra + "\n")
        run("x509", "-req", "-in", path(f"{name}.csr"), *signer, "-days", "2",
            "-extfile", path(f"{name}.ext"), "-out", path(f"{name}.pem"))
        with open(path(f"{name}-both.pem"), "w") as both:
            both.write(open(path(f"{name}.pem")).read() + open(path(f"{name}.key")).read())
    return (path("ca.pem"), path("server.pem"), path("server.key"), path("client-both.pem"),
            path("stranger-both.pem"))
