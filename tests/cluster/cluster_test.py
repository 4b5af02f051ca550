#!/usr/bin/python3
"""Devices on a real RabbitMQ cluster of two nodes, each asking its own authd, started by
scripts/cluster.sh with the README's rabbitmq.conf lines, and real MQTT clients (paho-mqtt,
mosquitto_pub) with tokens from `miraveltoken compute`: a device gets in at either node, and what
is not its own is refused at both; a message crosses from one node to the other; a device keeps
to its own topics; a mixed connect load is accepted exactly where it is valid; a node whose authd
is gone lets nobody in while the other goes on; a key added and reloaded counts at both nodes; a
device whose node stops carries on at the other. Everything listens on 127.0.0.1; the script
starts and stops every process by its ID; every wait and load is bounded.

Usage: cluster_test.py CLUSTER_SH AUTHD MIRAVELTOKEN README   (with /usr/bin/python3, for paho)"""
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import harness  # noqa: E402
from harness import check, listening, still_connected  # noqa: E402

KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
OTHER_KEY = "c29tZW9uZS1lbHNlcy1rZXk="
TOPICS = "devices/%p/%d/# fleet/%p/#"
MIXED_CONNECTS = 120  # at each node
SECONDS = 30  # the longest any one step may take


class TimedOut(Exception):
    pass


def wait_for(condition, what, seconds=SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise TimedOut(f"gave up waiting for {what}")
        time.sleep(0.05)


class Cluster:
    """The cluster scripts/cluster.sh starts in a folder of the test's own."""

    def __init__(self, script, folder, env):
        self.script, self.folder, self.env = script, folder, env

    def run(self, *args, timeout=600):
        return subprocess.run(["bash", self.script, *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def settings(self):
        values = {}
        with open(os.path.join(self.folder, "cluster.env")) as f:
            for line in f:
                name, _, value = line.rstrip("\n").partition("=")
                values[name] = (shlex.split(value) or [""])[0]
        return values

    def port(self, node, kind="MQTT"):
        return int(self.settings()[f"NODE{node}_{kind}"])

    def pid(self, node, what):
        with open(os.path.join(self.folder, f"n{node}", f"{what}.pid")) as f:
            return int(f.read().strip())


def token(program, product, device, key=KEY, *extra):
    args = [program, "compute", "--key", key, "--product-id", product, "--device-name", device,
            *(extra or ["--expires-in", "1d"])]
    result = subprocess.run(args, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def connect(port, client_id, username, password, clean_session=True, flags=None):
    """The CONNACK's code (None when there was none) and the client, connected when it is 0; the
    CONNACK's flags go into flags when it is given."""
    result = {}
    client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311, clean_session=clean_session)
    client.username_pw_set(username, password)

    def on_connect(c, u, connack_flags, rc):
        result.update(rc=rc)
        if flags is not None:
            flags.update(connack_flags)

    client.on_connect = on_connect
    try:
        client.connect("127.0.0.1", port, keepalive=30)
    except OSError:
        return None, client
    deadline = time.monotonic() + SECONDS
    while "rc" not in result and time.monotonic() < deadline:
        if client.loop(timeout=0.1) != 0:
            break
    if result.get("rc") != 0:
        client.disconnect()
    return result.get("rc"), client


def gets_in(port, client_id, username, password):
    rc, client = connect(port, client_id, username, password)
    client.disconnect()
    return rc == 0


class Listener:
    """A connected device that subscribes and keeps what it hears."""

    def __init__(self, port, client_id, password, topic, product="P1", clean_session=True):
        rc, self.client = connect(port, client_id, product, password, clean_session)
        check(rc == 0, f"{client_id} gets in at {port}: {rc}")
        self.granted, self.heard, self.lost = [], [], []
        self.client.on_subscribe = lambda c, u, mid, qos: self.granted.extend(qos)
        self.client.on_message = lambda c, u, m: self.heard.append((m.topic, m.payload))
        self.client.on_disconnect = lambda c, u, rc: self.lost.append(rc)
        self.client.subscribe(topic, qos=1)

    def pump(self):
        return self.client.loop(timeout=0.05) == 0

    def hears(self, message):
        try:
            wait_for(lambda: self.pump() and message in self.heard, f"{message}")
            return True
        except TimedOut:
            return False

    def refused(self):
        """Whether the broker closed the connection (as RabbitMQ answers a denied subscription)."""
        try:
            wait_for(lambda: not self.pump() or self.lost, "the connection to close")
            return True
        except TimedOut:
            return False


def publish(port, client_id, password, topic, payload):
    sent = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", "P1", "-i",
                           client_id, "-P", password, "-q", "1", "-t", topic, "-m", payload],
                          capture_output=True, text=True, timeout=SECONDS)
    return sent.returncode == 0


def check_loopback_only(folder):
    """Every socket the cluster's processes listen on is on loopback."""
    pids = set(processes_of(folder))
    listed = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, timeout=SECONDS).stdout
    addresses = []
    for line in listed.splitlines():
        owners = {int(pid) for pid in re.findall(r"pid=(\d+)", line)}
        if owners & pids:
            addresses.append(line.split()[3])
    check(addresses and all(a.startswith(("127.0.0.1:", "[::1]:")) for a in addresses),
          f"the cluster listens on loopback only: {addresses}")


def check_configuration(cluster, readme):
    block = harness.readme_block(readme, "mqtt.allow_anonymous = false")
    check("127.0.0.1:8079" in block, "the README's block asks authd where it listens")
    for node in (1, 2):
        with open(os.path.join(cluster.folder, f"n{node}", "rabbitmq.conf")) as f:
            written = f.read()
        own = block.replace("127.0.0.1:8079", f"127.0.0.1:{cluster.port(node, 'AUTHD')}")
        check(own in written, f"node {node} runs the README's lines, with its own authd's port")


def check_each_node_decides(cluster, program):
    own = token(program, "P1", "d-1")
    refusals = {
        "another device's token": ("d-2", "P1", own),
        "a username not the token's product": ("d-1", "P2", own),
        "a wrong key": ("d-1", "P1", token(program, "P1", "d-1", OTHER_KEY)),
        "an expired token": ("d-1", "P1", token(program, "P1", "d-1", KEY, "--et", "1000")),
        "a product with no key": ("d-1", "P9", token(program, "P9", "d-1")),
        "a name with a dot": ("d.1", "P1", token(program, "P1", "d.1")),
        "garbage": ("d-1", "P1", "not a token"),
    }
    for node in (1, 2):
        port = cluster.port(node)
        check(gets_in(port, "d-1", "P1", own), f"a device gets in at node {node}")
        for what, credentials in refusals.items():
            check(not gets_in(port, *credentials), f"{what} is refused at node {node}")


def check_topics_across_nodes(cluster, program):
    port1, port2 = cluster.port(1), cluster.port(2)
    d1, d2, d3 = (token(program, "P1", name) for name in ("d-1", "d-2", "d-3"))
    fleet = Listener(port1, "d-1", d1, "fleet/P1/#")
    wait_for(lambda: fleet.pump() and fleet.granted, "a SUBACK")
    check(fleet.granted == [1], f"a device subscribes to its product's fleet: {fleet.granted}")
    check(publish(port2, "d-2", d2, "fleet/P1/news", "hello"), "d-2 publishes at node 2")
    check(fleet.hears(("fleet/P1/news", b"hello")), "and the message reaches node 1")
    own = Listener(port2, "d-3", d3, "devices/P1/d-3/#")
    wait_for(lambda: own.pump() and own.granted, "a SUBACK")
    # Another device's topics: its publication goes nowhere, and it cannot listen there.
    publish(port1, "d-2", d2, "devices/P1/d-3/set", "forged")
    own.client.publish("devices/P1/d-3/state", b"mine", qos=1)
    check(own.hears(("devices/P1/d-3/state", b"mine")), "d-3 publishes and hears its own topic")
    check(("devices/P1/d-3/set", b"forged") not in own.heard, "and no other device's words there")
    for node, port, topic in ((1, port1, "#"), (2, port2, "devices/P1/d-3/#")):
        spy = Listener(port, "d-2", d2, topic)
        check(spy.refused(), f"a subscription of d-2 to {topic} is refused at node {node}")
        spy.client.disconnect()
    own.client.disconnect()
    return fleet


def check_mixed_load(cluster, program):
    """Connects at both nodes in a shuffled mix; the broker must accept exactly the valid ones."""
    rng = random.Random(7)
    wrong = token(program, "P1", "m-0", OTHER_KEY)
    plan = []
    for i in range(MIXED_CONNECTS):
        name = f"m-{i}"
        valid = rng.random() < 0.5
        plan.append((name, token(program, "P1", name) if valid else wrong, valid))
    deadline = time.monotonic() + 240
    for node in (1, 2):
        port = cluster.port(node)
        wrong_answers = 0
        for name, password, valid in plan:
            if time.monotonic() > deadline:
                check(False, "the mixed load ended in time")
                return
            wrong_answers += gets_in(port, name, "P1", password) != valid
        check(wrong_answers == 0,
              f"{MIXED_CONNECTS} mixed connects at node {node}: {wrong_answers} answered wrongly")


def check_authd_gone(cluster, program):
    own = token(program, "P1", "d-4")
    pid = cluster.pid(1, "authd")
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
             open(f"/proc/{pid}/stat").read().split()[2] == "Z", "authd to end")
    check(not gets_in(cluster.port(1), "d-4", "P1", own), "with its authd gone, node 1 lets no "
          "valid device in")
    check(gets_in(cluster.port(2), "d-4", "P1", own), "while node 2 goes on")
    started = cluster.run("start-authd", "1", timeout=60)
    check(started.returncode == 0, f"node 1's authd starts again: {started.stderr}")
    check(gets_in(cluster.port(1), "d-4", "P1", own), "and node 1 lets the device in again")


def check_reload(cluster, program, keys):
    newcomer = token(program, "P2", "n-1", OTHER_KEY)
    check(not gets_in(cluster.port(1), "P2/n-1", "P2", newcomer),
          "a product with no key yet is out")
    with open(keys, "a") as f:
        f.write(f"products/P2 {OTHER_KEY}\n")
    reloaded = cluster.run("reload", timeout=120)
    check(reloaded.returncode == 0 and all(f"node n{n}'s authd: 2 keys read from" in reloaded.stderr
                                           for n in (1, 2)),
          f"cluster.sh reload waits for each authd and says what it read: {reloaded.stderr}")
    for node in (1, 2):
        try:
            wait_for(lambda: gets_in(cluster.port(node), "P2/n-1", "P2", newcomer),
                     f"the new key at node {node}")
            check(True, f"after the reload, the new product's device gets in at node {node}")
        except TimedOut:
            check(False, f"after the reload, the new product's device gets in at node {node}")


def check_failed_reload(cluster, keys):
    """A reload that a node's authd cannot put in force exits non-zero, naming the node and why;
    the keys in force stay."""
    with open(keys) as f:
        whole = f.read()
    with open(keys, "a") as f:
        f.write("products/P3/devices/hall 3 " + KEY + "\n")
    reloaded = cluster.run("reload", timeout=120)
    check(reloaded.returncode != 0 and all(
        f"node n{n}'s authd kept its old keys: " in reloaded.stderr for n in (1, 2)) and
        'the word after the scope is not a key' in reloaded.stderr,
        f"cluster.sh reload of a broken file fails, naming each node and why: {reloaded.stderr}")
    with open(keys, "w") as f:
        f.write(whole)
    reloaded = cluster.run("reload", timeout=120)
    check(reloaded.returncode == 0, f"and the whole file reloads again: {reloaded.stderr}")


def check_no_takeover_across_products(cluster, program):
    """P1 (whose fleet connects by plain names, as declared) and P2 both have devices named t-1.
    P2's t-1, with a valid token of its own, reaches neither the session of P1's t-1 nor its
    queued message, cannot wipe that session, and cannot knock P1's t-1 off while both are
    online, at either node; as P2/t-1 it has a session of its own beside it."""
    p1 = token(program, "P1", "t-1")
    p2 = token(program, "P2", "t-1", OTHER_KEY)
    port1, port2 = cluster.port(1), cluster.port(2)
    wait_for(lambda: gets_in(port2, "P2/t-1", "P2", p2), "P2's key at node 2")
    wait_for(lambda: gets_in(port1, "P2/t-1", "P2", p2), "P2's key at node 1")
    # A queued message: P1's t-1 subscribes with a stored session, goes away, a command waits.
    owner = Listener(port1, "t-1", p1, "devices/P1/t-1/cmd", clean_session=False)
    wait_for(lambda: owner.pump() and owner.granted, "a SUBACK")
    owner.client.disconnect()
    check(publish(port2, "P1/t-1", p1, "devices/P1/t-1/cmd", "open"),
          "the device's own other client ID, P1/t-1, queues a command for it at node 2")
    for node, port in ((2, port2), (1, port1)):
        for clean in (False, True):
            check(not gets_in_as(port, "t-1", "P2", p2, clean),
                  f"P2's t-1 is refused as t-1 at node {node}, clean session {clean}")
        check(not gets_in(port, "P1/t-1", "P2", p2), f"and as P1/t-1 at node {node}")
    twin = Listener(port2, "P2/t-1", p2, "devices/P2/t-1/cmd", "P2", clean_session=False)
    wait_for(lambda: twin.pump() and twin.granted, "P2's SUBACK")
    check(twin.granted == [1], f"P2's t-1 has a session of its own as P2/t-1: {twin.granted}")
    flags = {}
    rc, back = connect(port1, "t-1", "P1", p1, clean_session=False, flags=flags)
    heard = []
    back.on_message = lambda c, u, m: heard.append((m.topic, m.payload))
    check(rc == 0 and flags.get("session present") == 1,
          f"P1's t-1 finds its session, unwiped: {rc} {flags}")
    try:
        wait_for(lambda: back.loop(timeout=0.05) == 0 and heard, "the queued command")
    except TimedOut:
        pass
    check(heard == [("devices/P1/t-1/cmd", b"open")], f"with its queued command: {heard}")
    check(not twin.heard, f"which P2's t-1 never heard: {twin.heard}")
    # Both online: P2's attempts at t-1 never knock P1's t-1 off.
    for port in (port2, port1, port2):
        check(not gets_in(port, "t-1", "P2", p2), "P2's t-1 is refused while P1's is online")
    check(still_connected(back, 2.0) and twin.pump(), "and both devices stay connected")
    back.disconnect()
    twin.client.disconnect()


def check_vhosts(cluster, program):
    """A vhost the operator did not name lets no device in, though RabbitMQ has it: the username
    backend:P1 asks for the vhost backend."""
    added = cluster.run("ctl", "1", "add_vhost", "backend", timeout=120)
    check(added.returncode == 0, f"cluster.sh ctl 1 add_vhost backend: {added.stderr}")
    own = token(program, "P1", "v-1")
    for node in (1, 2):
        check(not gets_in(cluster.port(node), "v-1", "backend:P1", own),
              f"backend:P1 is refused at node {node}")
        check(gets_in(cluster.port(node), "v-1", "P1", own), f"while P1 gets in at node {node}")


def gets_in_as(port, client_id, username, password, clean_session):
    rc, client = connect(port, client_id, username, password, clean_session)
    client.disconnect()
    return rc == 0


def check_node_stopped(cluster, program, fleet):
    d5 = token(program, "P1", "d-5")
    rc, device = connect(cluster.port(2), "d-5", "P1", d5)
    check(rc == 0, "d-5 gets in at node 2")
    device.publish("fleet/P1/before", b"1", qos=1)
    check(fleet.hears(("fleet/P1/before", b"1")), "node 1 hears d-5 through node 2")
    lost = []
    device.on_disconnect = lambda c, u, rc: lost.append(rc)
    os.kill(cluster.pid(2, "node"), signal.SIGTERM)
    try:
        wait_for(lambda: device.loop(timeout=0.05) != 0 or lost, "node 2 to go", 120)
    except TimedOut:
        check(False, "node 2 stops")
    rc, device = connect(cluster.port(1), "d-5", "P1", d5)
    check(rc == 0, f"d-5 reconnects at node 1: {rc}")
    device.publish("fleet/P1/after", b"2", qos=1)
    check(fleet.hears(("fleet/P1/after", b"2")), "and carries on there")
    device.disconnect()


def processes_of(folder):
    pids = []
    for root, _, files in os.walk(folder):
        for name in files:
            if name.endswith(".pid"):
                with open(os.path.join(root, name)) as f:
                    text = f.read().strip()
                if text.isdigit():
                    pids.append(int(text))
    return pids


def port_base():
    """A base whose cluster ports (base to base + 29) can all be bound now, chosen below the
    system's ephemeral range, so that no client socket of a test running beside this one takes
    one of them before the cluster starts."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral = int(f.read().split()[0])
    bases = list(range(10000, ephemeral - 100, 100))
    random.Random().shuffle(bases)
    for base in bases[:50]:
        sockets = []
        try:
            for port in range(base, base + 30):
                s = socket.socket()
                sockets.append(s)
                s.bind(("127.0.0.1", port))
            return base
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise TimedOut("no free range of ports below the ephemeral ones")


def main():
    script, authd, program, readme = (os.path.abspath(a) for a in sys.argv[1:5])
    scratch = tempfile.mkdtemp(prefix="miraveltoken-cluster-")
    folder = os.path.join(scratch, "cluster")
    keys = os.path.join(scratch, "keys")
    with open(keys, "w") as f:
        f.write(f"products/P1 {KEY}\n")
    os.chmod(keys, 0o600)
    env = dict(os.environ, MIRAVEL_CLUSTER_DIR=folder, MIRAVEL_KEYS=keys, MIRAVEL_TOPICS=TOPICS,
               MIRAVEL_AUTHD=authd, MIRAVEL_PLAIN_CLIENT_IDS="P1")
    base = port_base()
    env["MIRAVEL_CLUSTER_PORT_BASE"] = str(base)
    cluster = Cluster(script, folder, env)
    started = cluster.run("start", "2")
    print(started.stdout, started.stderr, flush=True)
    check(all(f"cluster: {step}" in started.stderr for step in (
        "node n1 starting", "node n2's authd answers", "node n2 is up",
        "node n2 joined n1's cluster", "ready")), "start says each step")
    if started.returncode == 0:
        check(cluster.port(2, "AUTHD") == base + 24 and cluster.port(1, "MQTT") == base + 11,
              "the ports follow MIRAVEL_CLUSTER_PORT_BASE")
    try:
        if started.returncode != 0:
            check(False, "cluster.sh start 2")
            return harness.summary()
        status = cluster.run("status", timeout=60).stdout
        check("running: n1@localhost n2@localhost" in status or
              "running: n2@localhost n1@localhost" in status, f"one cluster of two: {status}")
        check_configuration(cluster, readme)
        check_loopback_only(folder)
        check_each_node_decides(cluster, program)
        fleet = check_topics_across_nodes(cluster, program)
        check_mixed_load(cluster, program)
        check_authd_gone(cluster, program)
        check_reload(cluster, program, keys)
        check_failed_reload(cluster, keys)
        check_no_takeover_across_products(cluster, program)
        check_vhosts(cluster, program)
        check_node_stopped(cluster, program, fleet)
        fleet.client.disconnect()
    except TimedOut as timeout:
        check(False, str(timeout))
    finally:
        pids = processes_of(folder)
        settings = cluster.settings() if os.path.exists(os.path.join(folder, "cluster.env")) else {}
        stopped = cluster.run("stop", timeout=300)
        check(stopped.returncode == 0, f"cluster.sh stop: {stopped.stderr}")
        check(not any(os.path.exists(f"/proc/{pid}/cmdline") and
                      open(f"/proc/{pid}/cmdline").read() for pid in pids),
              "nothing it started runs after cluster.sh stop")
        ports = [int(v) for k, v in settings.items() if k.endswith(("_MQTT", "_AUTHD"))]
        check(not any(listening(p) for p in ports), "and nothing listens on its ports")
    shutil.rmtree(scratch, ignore_errors=True)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
