#!/usr/bin/python3
"""Devices on a real RabbitMQ cluster of two nodes started by scripts/cluster.sh with the documented
rabbitmq.conf lines, run twice: each node verifying with the plugin inside it, then each asking
its own authd over HTTPS with a client certificate (advanced.config as docs/authd.md shows it; a
node without the certificate lets nobody in). Real MQTT clients (paho-mqtt, mosquitto_pub) with tokens from `miraveltoken
compute`: a device gets in at either node, and what is not its own is refused at both; a message
crosses from one node to the other; a device keeps to its own topics; a mixed connect load is
accepted exactly where it is valid; a key added counts at both nodes (the plugin: without a
reload, within seconds); another product's device reaches no session, queue or vhost of the
first; a device whose token expires is closed at either node (the plugin); nothing sent to the
NIF brings a node down (the plugin); a node whose authd is gone lets nobody in while the other
goes on (authd); a device whose node stops carries on at the other; no key is in any log; a
wrong setting stops a node's boot, naming it. Everything listens on 127.0.0.1; the script starts
and stops every process by its ID; every wait and load is bounded.

Usage: cluster_test.py CLUSTER_SH AUTHD PLUGINS_DIR MIRAVELTOKEN README
(with /usr/bin/python3, for paho)"""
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
        self.verifier = env["MIRAVEL_VERIFIER"]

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


def check_configuration(cluster, readme, keys):
    for node in (1, 2):
        folder = os.path.join(cluster.folder, f"n{node}")
        if cluster.verifier == "plugin":
            own = harness.readme_block(readme, "auth_backends.1 = rabbit_auth_backend_miraveltoken",
                                       {"/etc/rabbitmq/miraveltoken.keys": keys})
            terms = harness.readme_block(readme, "[{rabbitmq_auth_backend_miraveltoken, "
                                         f'[{{topics, "{TOPICS}"}}]}}].')
            with open(os.path.join(folder, "advanced.config")) as f:
                check(f.read() == terms, f"node {node} runs the documented advanced.config")
        else:
            own = harness.readme_block(readme, "auth_backends.1 = http", {
                "http://127.0.0.1:8079": f"https://localhost:{cluster.port(node, 'AUTHD')}"})
            tls = cluster.env["MIRAVEL_AUTHD_TLS"]
            terms = harness.readme_block(readme, "[{rabbitmq_auth_backend_http,", {
                "/etc/rabbitmq/authd-ca.pem": f"{tls}/ca.pem",
                "/etc/rabbitmq/authd-client.pem": f"{tls}/client.pem",
                "/etc/rabbitmq/authd-client.key": f"{tls}/client.key"})
            with open(os.path.join(folder, "advanced.config")) as f:
                check(f.read() == terms, f"node {node} runs the documented advanced.config for "
                      "authd over HTTPS")
        with open(os.path.join(folder, "rabbitmq.conf")) as f:
            written = f.read()
        check(own in written, f"node {node} runs the documented lines for the {cluster.verifier}")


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


def node_says(cluster, node):
    """How cluster.sh reload names a node's verifier."""
    return f"node n{node}" + ("'s authd" if cluster.verifier == "authd" else "")


def check_reload(cluster, program, keys):
    newcomer = token(program, "P2", "n-1", OTHER_KEY)
    check(not gets_in(cluster.port(1), "P2/n-1", "P2", newcomer),
          "a product with no key yet is out")
    with open(keys, "a") as f:
        f.write(f"products/P2 {OTHER_KEY}\n")
    if cluster.verifier == "plugin":
        # The plugin looks at the file every 5 s and reads it when it changed.
        for node in (1, 2):
            try:
                wait_for(lambda: gets_in(cluster.port(node), "P2/n-1", "P2", newcomer),
                         f"the new key at node {node} without a reload", 15)
                check(True, f"the changed file is read at node {node} without a reload")
            except TimedOut:
                check(False, f"the changed file is read at node {node} without a reload")
    reloaded = cluster.run("reload", timeout=120)
    check(reloaded.returncode == 0 and
          all(f"{node_says(cluster, n)}: 2 keys read from" in reloaded.stderr for n in (1, 2)),
          f"cluster.sh reload waits for each node and says what it read: {reloaded.stderr}")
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
        f"{node_says(cluster, n)} kept its old keys: " in reloaded.stderr for n in (1, 2)) and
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


def check_expiry(cluster, program):
    """A device whose token expires while it is connected is closed within two seconds of its
    expiry (once its second has passed, as the verifier counts it) at either node, and its next
    connect is refused; a device with a later expiry stays."""
    expiry = int(time.time()) + 6
    devices = {}
    for node in (1, 2):
        name = f"e-{node}"
        short = token(program, "P1", name, KEY, "--et", str(expiry))
        rc, client = connect(cluster.port(node), name, "P1", short, clean_session=False)
        check(rc == 0, f"{name} gets in at node {node} with a token expiring in seconds")
        lost = []
        client.on_disconnect = lambda c, u, rc, lost=lost: lost.append(time.time())
        devices[node] = (name, short, client, lost)
    staying = Listener(cluster.port(2), "e-3", token(program, "P1", "e-3"), "devices/P1/e-3/#")
    deadline = expiry + 10
    while time.time() < deadline and not all(lost for _, _, _, lost in devices.values()):
        for _, _, client, lost in devices.values():
            if not lost:
                client.loop(timeout=0.02)
    for node, (name, short, client, lost) in devices.items():
        check(lost and expiry <= lost[0] <= expiry + 2,
              f"{name} is closed at node {node} within 2 s of its expiry: "
              f"{lost[0] - expiry if lost else None} s after")
        check(not gets_in(cluster.port(node), name, "P1", short),
              f"and its next connect at node {node} is refused")
    check(still_connected(staying.client, 1.0), "a device whose token has not expired stays")
    staying.client.disconnect()


# Calls of the NIF on a running node with what it does not take: each must answer an error and
# leave the node running.
NIF_ABUSE = """
M = rabbit_auth_backend_miraveltoken_nif,
Big = binary:copy(<<"x">>, 1 bsl 20),
Calls = [{foo, [], 1}, {user, not_a_list, 1}, {user, [a], 1}, {user, [{<<"a">>}], 1},
         {user, [{<<"a">>, 1}], 1}, {user, [{<<"a">>, <<"b">>} | tail], 1},
         {user, [{<<"username">>, Big}], 1}, {user, [{Big, <<>>}], 1},
         {user, [{<<"a">>, <<>>}, {<<"a">>, <<>>}], 1}, {user, [], 1 bsl 80},
         {user, [], 1.5}, {user, lists:duplicate(100000, {<<"a">>, <<>>}), 1},
         {vhost, [{<<"vhost">>, <<0, 255, 128>>}], -1},
         {topic, [{<<"routing_key">>, binary:part(Big, 3, 1000)}], 1},
         {resource, [{<<"name">>, <<"mqtt-subscription-qos1">>}], 1}],
Answers = [M:decide(Q, P, N) || {Q, P, N} <- Calls],
Reload = M:configure([{<<"nonsense">>, <<>>}]),
{length([A || A <- Answers, A =/= allow, element(1, A) =/= allow]), length(Calls), Reload}.
"""


def check_nif_abuse(cluster):
    answered = cluster.run("ctl", "1", "eval", NIF_ABUSE, timeout=120)
    check(answered.returncode == 0 and "".join(answered.stdout.split()).startswith("{15,15,{error,"),
          f"every call the NIF does not take is refused with an error: {answered.stdout}"
          f"{answered.stderr}")
    check(cluster.run("ctl", "1", "status", timeout=120).returncode == 0, "and node 1 runs on")


# The HTTP backend's TLS settings on node 1 without the client certificate, and its HTTP client's
# connections dropped, so that the next question opens a connection that shows none.
WITHOUT_CERTIFICATE = """
{ok, Options} = application:get_env(rabbitmq_auth_backend_http, ssl_options),
application:set_env(rabbitmq_auth_backend_http, ssl_options,
                    [O || O = {K, _} <- Options, K =/= certfile, K =/= keyfile]),
inets:stop(httpc, default), inets:start(httpc, [{profile, default}]),
application:set_env(rabbitmq_auth_backend_http, ssl_options_kept, Options).
"""
WITH_CERTIFICATE = """
{ok, Options} = application:get_env(rabbitmq_auth_backend_http, ssl_options_kept),
application:set_env(rabbitmq_auth_backend_http, ssl_options, Options),
inets:stop(httpc, default), inets:start(httpc, [{profile, default}]).
"""


def check_uncertified_node(cluster, program):
    """A node that shows authd no client certificate lets no device in (it fails closed), and
    authd counts what it refused for that."""
    tls = cluster.env["MIRAVEL_AUTHD_TLS"]
    own = token(program, "P1", "c-1")

    def uncertified():
        metrics = subprocess.run(
            ["curl", "-s", "--cacert", f"{tls}/ca.pem", "--cert", f"{tls}/client.pem", "--key",
             f"{tls}/client.key", f"https://localhost:{cluster.port(1, 'AUTHD')}/metrics"],
            capture_output=True, text=True, timeout=SECONDS).stdout
        found = re.search(r"^miraveltoken_authd_uncertified_requests_total (\d+)$", metrics, re.M)
        return int(found.group(1)) if found else None

    before = uncertified()
    check(gets_in(cluster.port(1), "c-1", "P1", own), "node 1 asks authd over HTTPS")
    changed = cluster.run("ctl", "1", "eval", WITHOUT_CERTIFICATE, timeout=120)
    check(changed.returncode == 0, f"node 1's TLS settings lose the certificate: {changed.stderr}")
    check(not gets_in(cluster.port(1), "c-1", "P1", own),
          "without its client certificate, node 1 lets no valid device in")
    after = uncertified()
    check(before is not None and after is not None and after > before,
          f"and authd counts the refusals for want of a certificate: {before} then {after}")
    restored = cluster.run("ctl", "1", "eval", WITH_CERTIFICATE, timeout=120)
    check(restored.returncode == 0 and gets_in(cluster.port(1), "c-1", "P1", own),
          "with the certificate back, the device gets in again")


# What RabbitMQ's plugin loader says of the plugin's required versions, for the node's own and
# for others.
SERIES = """
{ok, [{application, _, Properties}]} =
    file:consult(code:where_is_file("rabbitmq_auth_backend_miraveltoken.app")),
Wanted = proplists:get_value(broker_version_requirements, Properties),
{ok, Own} = application:get_key(rabbit, vsn),
[rabbit_plugins:is_version_supported(V, Wanted) || V <- [Own, "3.9.29", "3.11.0", "4.0.1"]].
"""


def check_tested_series(cluster):
    answered = cluster.run("ctl", "1", "eval", SERIES, timeout=120)
    check("".join(answered.stdout.split()) == "[true,false,false,false]",
          f"RabbitMQ starts the plugin on its own series alone: {answered.stdout}{answered.stderr}")


def check_no_key_in_logs(cluster):
    texts = []
    for root, _, files in os.walk(cluster.folder):
        for name in files:
            if name.endswith(".log"):
                with open(os.path.join(root, name), "rb") as f:
                    texts.append(f.read())
    check(texts and not any(k.encode() in t for k in (KEY, OTHER_KEY) for t in texts),
          f"no key is in any of the {len(texts)} logs")


def check_boot_refused(script, scratch, keys):
    """A wrong setting stops the node's boot, and the log names the setting: a pattern the plugin
    refuses (from advanced.config, as it holds a "#"), and one that a "#" in rabbitmq.conf cut
    short, which the schema refuses."""
    for case, topics, said in (("refused", "devices/%q/#", "%q"),
                               ("cut", "devices/%p/%d/", "comment")):
        folder = os.path.join(scratch, case)
        env = dict(os.environ, MIRAVEL_CLUSTER_DIR=folder, MIRAVEL_KEYS=keys,
                   MIRAVEL_VERIFIER="plugin", MIRAVEL_TOPICS=topics,
                   MIRAVEL_CLUSTER_PORT_BASE=str(port_base()))
        node = Cluster(script, folder, env)
        started = node.run("start", "1", timeout=300)
        with open(os.path.join(folder, "n1", "server.log"), errors="replace") as f:
            text = f.read()
        check(started.returncode != 0 and "auth_miraveltoken.topics" in text and said in text,
              f"auth_miraveltoken.topics = {topics} stops the node's boot, naming it: "
              f"{text[-600:]}")
        check(node.run("stop", timeout=120).returncode == 0,
              "and cluster.sh stop cleans up after it")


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


def run_cluster(verifier, script, authd, plugins, program, readme, scratch):
    folder = os.path.join(scratch, verifier)
    keys = os.path.join(scratch, f"{verifier}.keys")
    with open(keys, "w") as f:
        f.write(f"products/P1 {KEY}\n")
    os.chmod(keys, 0o600)
    env = dict(os.environ, MIRAVEL_CLUSTER_DIR=folder, MIRAVEL_KEYS=keys, MIRAVEL_TOPICS=TOPICS,
               MIRAVEL_VERIFIER=verifier, MIRAVEL_AUTHD=authd, MIRAVEL_PLUGINS_DIR=plugins,
               MIRAVEL_PLAIN_CLIENT_IDS="P1")
    if verifier == "authd":
        # The nodes ask their authds over HTTPS with a client certificate, as docs/authd.md shows.
        tls = os.path.join(scratch, "tls")
        os.makedirs(tls)
        ca, cert, key = harness.make_certificates(tls)[:3]
        for made, name in ((cert, "authd.pem"), (key, "authd.key")):
            shutil.copy(made, os.path.join(tls, name))
        env["MIRAVEL_AUTHD_TLS"] = tls
    base = port_base()
    env["MIRAVEL_CLUSTER_PORT_BASE"] = str(base)
    cluster = Cluster(script, folder, env)
    print(f"# the nodes verifying with the {verifier}", flush=True)
    started = cluster.run("start", "2")
    print(started.stdout, started.stderr, flush=True)
    steps = ["node n1 starting", "node n2 is up", "node n2 joined n1's cluster", "ready"]
    if verifier == "authd":
        steps.append("node n2's authd answers")
    check(all(f"cluster: {step}" in started.stderr for step in steps), "start says each step")
    if started.returncode == 0:
        check(cluster.port(2, "AUTHD") == base + 24 and cluster.port(1, "MQTT") == base + 11,
              "the ports follow MIRAVEL_CLUSTER_PORT_BASE")
    try:
        if started.returncode != 0:
            check(False, "cluster.sh start 2")
            return
        status = cluster.run("status", timeout=60).stdout
        check("running: n1@localhost n2@localhost" in status or
              "running: n2@localhost n1@localhost" in status, f"one cluster of two: {status}")
        check_configuration(cluster, readme, keys)
        check_loopback_only(folder)
        check_each_node_decides(cluster, program)
        fleet = check_topics_across_nodes(cluster, program)
        check_mixed_load(cluster, program)
        if verifier == "authd":
            check_authd_gone(cluster, program)
            check_uncertified_node(cluster, program)
        else:
            check_expiry(cluster, program)
            check_nif_abuse(cluster)
            check_tested_series(cluster)
        check_reload(cluster, program, keys)
        check_failed_reload(cluster, keys)
        check_no_takeover_across_products(cluster, program)
        check_vhosts(cluster, program)
        check_node_stopped(cluster, program, fleet)
        fleet.client.disconnect()
        check_no_key_in_logs(cluster)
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


def main():
    script, authd, plugins, program, readme = (os.path.abspath(a) for a in sys.argv[1:6])
    scratch = tempfile.mkdtemp(prefix="miraveltoken-cluster-")
    for verifier in ("plugin", "authd"):
        run_cluster(verifier, script, authd, plugins, program, readme, scratch)
    check_boot_refused(script, scratch, os.path.join(scratch, "plugin.keys"))
    shutil.rmtree(scratch, ignore_errors=True)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
