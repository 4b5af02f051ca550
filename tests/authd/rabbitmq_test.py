#!/usr/bin/python3
"""A real RabbitMQ node with its MQTT plugin and its HTTP authentication backend asking authd,
configured with the README's own rabbitmq.conf lines, and real MQTT clients (paho-mqtt,
mosquitto_pub) with tokens from `miraveltoken compute`: a device gets in with its own token and
publishes and subscribes on its own topics, a message reaches another device of its product, and
what is not its own is refused. Everything listens on 127.0.0.1 on free ports; the node, its
epmd and authd are started here and stopped by their process IDs; every wait is bounded.

Usage: rabbitmq_test.py AUTHD MIRAVELTOKEN README   (with /usr/bin/python3, which has paho)"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import harness  # noqa: E402
from harness import check, free_port, listening  # noqa: E402

KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
OTHER_KEY = "c29tZW9uZS1lbHNlcy1rZXk="
PATIENCE = 120  # seconds: a node takes about a minute to start on a busy machine
NOT_AUTHORISED = (4, 5)  # CONNACK: bad user name or password, or not authorised



def wait_for(condition, what, seconds=PATIENCE):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what}")
        time.sleep(0.1)


def stop(process):
    harness.stop(process, 60)


def readme_block(readme):
    """The README's rabbitmq.conf lines, as they stand there."""
    with open(readme) as f:
        text = f.read()
    start = text.index("\n    auth_backends.1 = http\n") + 1
    lines = []
    for line in text[start:].splitlines():
        if not line.startswith("    "):
            break
        lines.append(line[4:])
    return "\n".join(lines) + "\n"


class Node:
    """One RabbitMQ node with its own epmd, both on loopback ports of their own."""

    def __init__(self, folder, name, config_text):
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder)
        self.name = f"{name}@localhost"
        self.mqtt_port, amqp_port, dist_port, epmd_port = (free_port() for _ in range(4))
        with open(os.path.join(self.folder, "rabbitmq.conf"), "w") as f:
            f.write(f"listeners.tcp.1 = 127.0.0.1:{amqp_port}\n"
                    f"mqtt.listeners.tcp.1 = 127.0.0.1:{self.mqtt_port}\n" + config_text)
        with open(os.path.join(self.folder, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_mqtt,rabbitmq_auth_backend_http].\n")
        self.env = dict(
            os.environ, HOME=folder, RABBITMQ_NODENAME=self.name,
            RABBITMQ_NODE_PORT=str(amqp_port), RABBITMQ_DIST_PORT=str(dist_port),
            RABBITMQ_MNESIA_BASE=os.path.join(self.folder, "mnesia"),
            RABBITMQ_LOG_BASE=os.path.join(self.folder, "log"),
            RABBITMQ_CONFIG_FILE=os.path.join(self.folder, "rabbitmq"),
            RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(self.folder, "enabled_plugins"),
            RABBITMQ_PID_FILE=os.path.join(self.folder, "node.pid"),
            ERL_EPMD_ADDRESS="127.0.0.1", ERL_EPMD_PORT=str(epmd_port),
            RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}")
        self.log = open(os.path.join(self.folder, "server.log"), "w")
        # An epmd of this node's own, in the foreground, so that it can be stopped by its PID.
        self.epmd = subprocess.Popen(["epmd", "-port", str(epmd_port), "-address", "127.0.0.1"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: listening(epmd_port), "epmd", 20)
        self.process = subprocess.Popen(["/usr/lib/rabbitmq/bin/rabbitmq-server"], env=self.env,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: self.process.poll() is None and listening(self.mqtt_port) or
                 self.process.poll() is not None, f"{self.name} to listen for MQTT")
        if self.process.poll() is not None:
            raise RuntimeError(f"{self.name} stopped at start; see {self.folder}")

    def stop(self):
        pid_file = self.env["RABBITMQ_PID_FILE"]
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = int(f.read().strip() or 0)
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        stop(self.process)
        stop(self.epmd)
        self.log.close()


def token(program, product, device, key=KEY, *extra):
    args = [program, "compute", "--key", key, "--product-id", product, "--device-name", device,
            *(extra or ["--expires-in", "1d"])]
    result = subprocess.run(args, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def connect(port, client_id, username, password):
    result = {}
    client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311)
    client.username_pw_set(username, password)
    client.on_connect = lambda c, u, flags, rc: result.update(rc=rc)
    client.connect("127.0.0.1", port, keepalive=30)
    deadline = time.monotonic() + 30
    while "rc" not in result and time.monotonic() < deadline:
        client.loop(timeout=0.1)
    if result.get("rc") != 0:
        client.disconnect()
    return result.get("rc"), client


def run(node, program):
    port = node.mqtt_port
    own = token(program, "P1", "d-1")
    other = token(program, "P1", "d-2")
    rc, device = connect(port, "d-1", "P1", own)
    check(rc == 0, f"a device gets in with its own token: {rc}")
    refusals = {
        "another device's token": ("d-2", "P1", own),
        "a username not the token's product": ("d-1", "P2", own),
        "a wrong key": ("d-1", "P1", token(program, "P1", "d-1", OTHER_KEY)),
        "an expired token": ("d-1", "P1", token(program, "P1", "d-1", KEY, "--et", "1000")),
        "a product with no key": ("d-1", "P9", token(program, "P9", "d-1")),
        "a name with a dot": ("d.1", "P1", token(program, "P1", "d.1")),
        "garbage": ("d-1", "P1", "not a token"),
    }
    for what, (client_id, username, password) in refusals.items():
        check(connect(port, client_id, username, password)[0] in NOT_AUTHORISED,
              f"{what} is refused")
    # Subscriptions: its own topics and the product's fleet, nothing wider.
    granted = []
    device.on_subscribe = lambda c, u, mid, qos: granted.extend(qos)
    heard = []
    device.on_message = lambda c, u, message: heard.append((message.topic, message.payload))
    device.subscribe("fleet/P1/#", qos=1)
    wait_for(lambda: device.loop(timeout=0.05) == 0 and granted, "a SUBACK", 30)
    check(granted == [1], f"a device subscribes to its product's fleet: {granted}")
    sent = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", "P1", "-i",
                           "d-2", "-P", other, "-q", "1", "-t", "fleet/P1/news", "-m", "hello"],
                          capture_output=True, text=True, timeout=30)
    check(sent.returncode == 0, f"another device of the product publishes: {sent.stderr}")
    wait_for(lambda: device.loop(timeout=0.05) == 0 and heard, "the message", 30)
    check(heard == [("fleet/P1/news", b"hello")], f"and the message arrives: {heard}")
    device.disconnect()
    # A subscription beyond the patterns: RabbitMQ refuses it by closing the connection.
    rc, spy = connect(port, "d-2", "P1", other)
    lost = []
    spy.on_disconnect = lambda c, u, rc: lost.append(rc)
    spy.subscribe("#", qos=1)
    try:
        wait_for(lambda: spy.loop(timeout=0.05) != 0 or lost, "the refusal of #", 30)
        check(True, "a subscription to # is refused")
    except TimeoutError:
        check(False, "a subscription to # is refused")


def main():
    authd, program, readme = (os.path.abspath(a) for a in sys.argv[1:4])
    folder = tempfile.mkdtemp(prefix="miraveltoken-rabbitmq-")
    keys = os.path.join(folder, "keys")
    with open(keys, "w") as f:
        f.write(f"products/P1 {KEY}\n")
    os.chmod(keys, 0o600)
    authd_port = free_port()
    authd_log = open(os.path.join(folder, "authd.log"), "w")
    service = subprocess.Popen([authd, "--keys", keys, "--listen", f"127.0.0.1:{authd_port}",
                                "--topics", "devices/%p/%d/# fleet/%p/#"],
                               stdout=authd_log, stderr=subprocess.STDOUT)
    node = None
    try:
        wait_for(lambda: listening(authd_port), "authd", 20)
        block = readme_block(readme)
        check("127.0.0.1:8079" in block, "the README's block asks authd where it listens")
        node = Node(folder, "r1", block.replace("127.0.0.1:8079", f"127.0.0.1:{authd_port}"))
        run(node, program)
    finally:
        if node is not None:
            node.stop()
        stop(service)
        authd_log.close()
    shutil.rmtree(folder, ignore_errors=True)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
