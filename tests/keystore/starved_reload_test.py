"""A reload that runs out of memory or threads never ends the verifier: a real authd and a real
Mosquitto with the plugin, each holding a keys file large enough to be read in parts on threads
of their own, are held to the address space they use now plus a few MiB (no thread stack, no
room for a new index), or can start no thread (a shim loaded with LD_PRELOAD fails
pthread_create while a file exists), and sent SIGHUP after a key changed. Each keeps running and
keeps the keys in force, or reads the file on the one thread it has; once the limit is lifted,
the next reload puts the new key in force.

Usage: starved_reload_test.py AUTHD PLUGIN PROGRAM NO_THREADS_SHIM"""
import base64
import grp
import os
import signal
import subprocess
import sys
import tempfile
import shutil
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
sys.path.insert(0, os.path.join(HERE, "..", "broker"))
import broker_test  # noqa: E402
import harness  # noqa: E402
from harness import check, free_port, listening  # noqa: E402

PATIENCE = 20
DEVICES = 400_000  # about 26 MB: three parts of 8 MiB, read on threads of their own
CHANGED = 7  # the device whose key each reload changes
NO_THREADS_SHIM = NO_THREADS_FLAG = None  # the shim's path, and the file that turns it on


def device_key(device, version=0):
    return base64.b64encode(b"key-of-device-%09d-v%d" % (device, version)).decode()


def write_keys(path, version, owner_gid=0):
    """The fleet's keys file, device CHANGED's key at version, written beside and renamed in."""
    lines = [f"products/P1/devices/d{i} {device_key(i, version if i == CHANGED else 0)}\n"
             for i in range(DEVICES)]
    with open(path + ".new", "w") as f:
        f.write("".join(lines))
    os.chmod(path + ".new", 0o640)
    os.chown(path + ".new", 0, owner_gid)
    os.rename(path + ".new", path)


def token(program, device, version=0):
    result = subprocess.run([program, "compute", "--key", device_key(device, version),
                             "--product-id", "P1", "--device-name", f"d{device}",
                             "--expires-in", "1d"], capture_output=True, text=True, check=True)
    return result.stdout.strip()


def address_space(pid):
    """The process's virtual size in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def limited(pid, starved):
    """Starves the running process: its soft limit of address space, or no thread while the
    shim's flag file exists; returns what lifts it. (The test's root may lower another process's
    limits but not raise a hard one, so only the soft limit changes.)"""
    if "as" in starved:
        subprocess.run(["prlimit", "--pid", str(pid), f"--as={starved['as']}:"], check=True)
        return lambda: subprocess.run(["prlimit", "--pid", str(pid), "--as=unlimited:"],
                                      check=True)
    open(NO_THREADS_FLAG, "w").close()
    return lambda: os.remove(NO_THREADS_FLAG)


def starve_and_reload(name, pid, reload, verifies, keys, owner_gid):
    """Reloads a changed file under each limit, and again once the limits are lifted."""
    starved = {
        "the address space it uses now and 4 MiB": {"as": address_space(pid) + (4 << 20)},
        "no thread": {"threads": 0},
    }
    version = in_force = 0
    for what, limits in starved.items():
        version += 1
        write_keys(keys, version, owner_gid)
        restore = limited(pid, limits)
        said = reload()
        restore()
        alive = subprocess.run(["kill", "-0", str(pid)]).returncode == 0
        check(alive, f"{name} still runs after a reload under {what}: {said}")
        if not alive:
            return
        if f"{DEVICES} keys read from" in said:
            in_force = version
        else:
            check("stay in force" in said,
                  f"{name} under {what} keeps the keys in force, and says so: {said}")
        check(verifies(CHANGED, in_force) and verifies(DEVICES - 1, 0),
              f"{name} under {what} ({said.strip()}): the keys it says are in force verify")
        print(f"{name} under {what}: {said.strip()}")
    said = reload()
    check(f"{DEVICES} keys read from" in said and verifies(CHANGED, version),
          f"{name}, its limits lifted, reads the new key: {said}")


def reloader(process, log_path):
    """What sends the process SIGHUP and returns what its log said of the reload."""
    def log_text():
        with open(log_path, errors="replace") as f:
            return f.read()

    def reload():
        before = len(log_text())
        process.send_signal(signal.SIGHUP)
        harness.wait_for(lambda: "read from" in log_text()[before:] or
                         "stay in force" in log_text()[before:] or process.poll() is not None,
                         "a reload", PATIENCE, log_path)
        return log_text()[before:]

    return reload


def authd_starved(authd, program, folder):
    keys = os.path.join(folder, "keys")
    write_keys(keys, 0)
    port = free_port()
    log_path = os.path.join(folder, "authd.log")
    environment = dict(os.environ, LD_PRELOAD=NO_THREADS_SHIM,
                       MIRAVEL_NO_THREADS_WHILE=NO_THREADS_FLAG)
    with open(log_path, "w") as log:
        process = subprocess.Popen([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}"],
                                   stdout=log, stderr=subprocess.STDOUT, env=environment)
    try:
        harness.wait_for(lambda: listening(port), "authd to listen", PATIENCE, log_path)

        reload = reloader(process, log_path)

        def verifies(device, version):
            form = urllib.parse.urlencode({"username": "P1", "client_id": f"P1/d{device}",
                                           "password": token(program, device, version)})
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/auth/user?{form}",
                                        timeout=PATIENCE) as answer:
                return answer.read() == b"allow"

        starve_and_reload("authd", process.pid, reload, verifies, keys, 0)
    finally:
        harness.stop(process, PATIENCE)


def mosquitto_starved(plugin, program, folder):
    # It keeps root (user root), so that the test's root may set its limits.
    gid = grp.getgrnam("mosquitto").gr_gid
    keys = os.path.join(folder, "keys")
    write_keys(keys, 0, gid)
    port = free_port()
    config = os.path.join(folder, "mosquitto.conf")
    with open(config, "w") as f:
        f.write(broker_test.config_text(port, plugin, keys, {}, "user root\n"))
    log_path = os.path.join(folder, "mosquitto.log")
    with open(log_path, "w") as log:
        process = subprocess.Popen(["mosquitto", "-c", config], stdout=log,
                                   stderr=subprocess.STDOUT,
                                   env=dict(os.environ, LD_PRELOAD=NO_THREADS_SHIM,
                                            MIRAVEL_NO_THREADS_WHILE=NO_THREADS_FLAG))
    try:
        harness.wait_for(lambda: listening(port), "Mosquitto to listen", PATIENCE, log_path)
        reload = reloader(process, log_path)

        def verifies(device, version):
            rc, client = broker_test.connect(port, f"P1/d{device}", "P1",
                                             token(program, device, version))
            client.disconnect()
            return rc == 0

        starve_and_reload("Mosquitto", process.pid, reload, verifies, keys, gid)
    finally:
        harness.stop(process, PATIENCE)


def main():
    global NO_THREADS_SHIM, NO_THREADS_FLAG
    authd, plugin, program, NO_THREADS_SHIM = (os.path.abspath(a) for a in sys.argv[1:5])
    folder = tempfile.mkdtemp(prefix="miraveltoken-starved-")
    NO_THREADS_FLAG = os.path.join(folder, "no-threads")
    os.chmod(folder, 0o755)
    # The broker drops root before it loads the plugin: a copy it can reach.
    plugin = shutil.copy(plugin, os.path.join(folder, os.path.basename(plugin)))
    os.chmod(plugin, 0o644)
    authd_starved(authd, program, folder)
    mosquitto_starved(plugin, program, folder)
    shutil.rmtree(folder)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
