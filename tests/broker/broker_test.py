#!/usr/bin/python3
"""The broker plugin in a real Mosquitto on a free loopback port, driven by clients no one here
wrote (paho-mqtt, mosquitto_pub and mosquitto_sub) with tokens that `miraveltoken compute`
makes: a device gets in with its own valid token and nothing else does, devices keep to their
topics, and a reload with a broken keys file keeps the keys in force. The test starts the broker,
bounds every wait, and stops it by its process ID. No check depends on how fast anything runs.

Usage: broker_test.py PLUGIN MIRAVELTOKEN   (run with /usr/bin/python3, which has paho-mqtt)"""
import grp
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

PRODUCT_KEY = "cHJvZHVjdC1rZXktb2YtUDE="
DEVICE_KEY = "ZGV2aWNlLWtleS1vZi1vd24="
NEW_PRODUCT_KEY = "bmV3LXByb2R1Y3Qta2V5"
OTHER_KEY = "c29tZW9uZS1lbHNlcy1rZXk="
PATIENCE = 20  # seconds: the bound on every wait for the broker
NOT_AUTHORISED = 5  # CONNACK return code in MQTT 3.1.1
NOT_AUTHORISED_V5 = 135  # reason code 0x87 in MQTT 5

passed = failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAILED:", what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(path, port, plugin, keys, options):
    """A broker on the loopback port with the plugin, its keys file and options, logging all to
    stderr."""
    with open(path, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous false\nlog_dest stderr\n"
                f"log_type all\nplugin {plugin}\nplugin_opt_keys {keys}\n")
        for name, value in options.items():
            f.write(f"plugin_opt_{name} {value}\n")


class Broker:
    def __init__(self, plugin, folder, keys, options):
        self.port = free_port()
        self.log_path = os.path.join(folder, "broker.log")
        conf = os.path.join(folder, "mosquitto.conf")
        write_config(conf, self.port, plugin, keys, options)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(["mosquitto", "-c", conf], stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.wait_for(self.accepts_connections, "the broker to listen")

    def accepts_connections(self):
        if self.process.poll() is not None:
            sys.exit(f"the broker stopped at start:\n{self.text()}")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def wait_for(self, condition, what):
        deadline = time.monotonic() + PATIENCE
        while not condition():
            if time.monotonic() > deadline:
                sys.exit(f"gave up waiting for {what}:\n{self.text()}")
            time.sleep(0.05)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def reload(self, expected):
        """Sends SIGHUP and waits until the log holds one more line with expected."""
        before = self.text().count(expected)
        self.process.send_signal(signal.SIGHUP)
        self.wait_for(lambda: self.text().count(expected) > before, f"a reload saying {expected}")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def token(program, *args):
    result = subprocess.run([program, "compute", *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def connect(port, client_id, username, password, protocol=mqtt.MQTTv311):
    """The CONNACK's return (or MQTT 5 reason) code, and the client, connected or not."""
    result = {}
    client = mqtt.Client(client_id=client_id, protocol=protocol)
    if username is not None:
        client.username_pw_set(username, password)

    def on_connect(client, userdata, flags, rc, properties=None):
        result["rc"] = rc.value if hasattr(rc, "value") else rc

    client.on_connect = on_connect
    client.connect("127.0.0.1", port, keepalive=30)
    deadline = time.monotonic() + PATIENCE
    while "rc" not in result and time.monotonic() < deadline:
        client.loop(timeout=0.1)
    if result.get("rc") != 0:
        client.disconnect()
    return result.get("rc"), client


def write_keys(path, lines, mode):
    with open(path, "w") as f:
        f.write("# keys of the broker test\n" + "".join(line + "\n" for line in lines))
    os.chmod(path, mode)
    if os.geteuid() == 0:  # the broker reads it as its own user once it drops root
        os.chown(path, 0, grp.getgrnam("mosquitto").gr_gid)


def refuses_to_start(plugin, folder):
    """A keys file with a line that cannot be read stops the broker at start, naming the line;
    so does an option the plugin does not know."""
    broken = os.path.join(folder, "broken.keys")
    write_keys(broken, [f"products/P1 {PRODUCT_KEY}", "products/P2 not-base64!"], 0o640)
    for options, message in (({}, "broken.keys:3: key: key not Base64"),
                             ({"topic": "x"}, "plugin_opt_topic is not an option")):
        conf = os.path.join(folder, "refused.conf")
        write_config(conf, free_port(), plugin, broken, options)
        try:
            result = subprocess.run(["mosquitto", "-c", conf], capture_output=True, text=True,
                                    timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            check(False, f"the broker started despite {message}")
            continue
        check(result.returncode != 0 and message in result.stderr,
              f"the broker stops at start: {message}: {result.stderr}")


def main():
    plugin, program = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    folder = tempfile.mkdtemp(prefix="miraveltoken-broker-")
    os.chmod(folder, 0o755)
    # The broker drops root before it loads the plugin: a copy it can reach wherever the build is.
    plugin = shutil.copy(plugin, os.path.join(folder, os.path.basename(plugin)))
    os.chmod(plugin, 0o644)
    keys = os.path.join(folder, "keys.txt")
    write_keys(keys, [f"products/P1 {PRODUCT_KEY}", f"products/P1/devices/own {DEVICE_KEY}"],
               0o640)
    refuses_to_start(plugin, folder)
    broker = Broker(plugin, folder, keys, {"topics": "devices/%p/%d/# fleet/%p/#",
                                           "methods": "md5 sha256"})
    try:
        run(broker, program, keys)
    finally:
        broker.stop()
        shutil.rmtree(folder)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


def run(broker, program, keys):
    port = broker.port
    later = ["--expires-in", "1d"]
    good = token(program, "--key", PRODUCT_KEY, "--product-id", "P1", "--device-name", "d-1",
                 *later)
    tokens_made = [good]

    def device_token(device, key=PRODUCT_KEY, *extra):
        made = token(program, "--key", key, "--product-id", "P1", "--device-name", device,
                     *(list(extra) or later))
        tokens_made.append(made)
        return made

    rc, client = connect(port, "d-1", "P1", good)
    check(rc == 0, f"a device with its own valid token gets in: {rc}")
    client.disconnect()
    own = device_token("own", DEVICE_KEY)
    check(connect(port, "own", "P1", own)[0] == 0, "a device key signs for its device")

    refusals = {
        "wrong key": ("d-1", "P1", device_token("d-1", OTHER_KEY)),
        "expired": ("d-1", "P1", device_token("d-1", PRODUCT_KEY, "--et", "1000")),
        "another device's token": ("d-2", "P1", good),
        "a username not the token's product": ("d-1", "P2", good),
        "a user token": ("d-1", "P1", token(program, "--key", PRODUCT_KEY, "--type", "user",
                                            "--user-id", "d-1", *later)),
        "a group token": ("d-1", "P1", token(program, "--key", PRODUCT_KEY, "--type", "group",
                                             "--project-id", "P1", "--group-id", "d-1", *later)),
        "a tampered signature": ("d-1", "P1", good[:-8] + ("A" if good[-8] != "A" else "B") +
                                 good[-7:]),
        "a method not allowed": ("d-1", "P1", device_token("d-1", PRODUCT_KEY, "--method",
                                                           "sha1", *later)),
        "garbage": ("d-1", "P1", "not a token at all"),
        "an empty password": ("d-1", "P1", ""),
        "no username": ("d-1", None, None),
        "a 64 KiB password": ("d-1", "P1", "version=" + "x" * 65000),
        "a product with no key": ("d-1", "P9", token(program, "--key", PRODUCT_KEY,
                                                     "--product-id", "P9", "--device-name",
                                                     "d-1", *later)),
        "the product's key where the device has its own": ("own", "P1", device_token("own")),
        "a token with fields reordered": ("d-1", "P1", "&".join(
            [good.split("&")[1], good.split("&")[0]] + good.split("&")[2:])),
    }
    for what, (client_id, username, password) in refusals.items():
        rc, _ = connect(port, client_id, username, password)
        check(rc == NOT_AUTHORISED, f"{what}: refused as not authorised, got {rc}")
    rc, _ = connect(port, "d-2", "P1", good, protocol=mqtt.MQTTv5)
    check(rc == NOT_AUTHORISED_V5, f"MQTT 5: refused with reason 0x87, got {rc}")

    # Topics: a device cannot subscribe to another's topic nor publish on it.
    def subscribe(client, topic):
        granted = []
        client.on_subscribe = lambda c, u, mid, qos, properties=None: granted.extend(qos)
        client.subscribe(topic, qos=1)
        broker.wait_for(lambda: client.loop(timeout=0.05) == 0 and granted, f"a SUBACK: {topic}")
        return granted[0]

    _, spy = connect(port, "d-1", "P1", good)
    check(subscribe(spy, "devices/P1/d-2/#") == 0x80, "another device's topics are refused")
    check(subscribe(spy, "devices/P1/d-1/#") == 1, "a device's own topics are granted")
    d2_token = device_token("d-2")
    _, owner = connect(port, "d-2", "P1", d2_token)
    received = []
    owner.on_message = lambda c, u, message: received.append(message.topic)
    check(subscribe(owner, "devices/P1/d-2/#") == 1, "the owner subscribes to its topics")
    # The intruder's message is acknowledged and dropped; the owner's own, sent after it,
    # arrives; had the first been let through, it would have arrived before.
    intruding = spy.publish("devices/P1/d-2/intruder", b"x", qos=1)
    broker.wait_for(lambda: spy.loop(timeout=0.05) == 0 and intruding.is_published(),
                    "the intruder's PUBACK")
    owner.publish("devices/P1/d-2/own", b"y", qos=1)
    broker.wait_for(lambda: owner.loop(timeout=0.05) == 0 and "devices/P1/d-2/own" in received,
                    "the owner's own message")
    check(received == ["devices/P1/d-2/own"], f"no other device's message arrives: {received}")
    spy.disconnect()
    owner.disconnect()

    # End to end with Mosquitto's own clients: a retained message reaches a later subscriber.
    common = ["-h", "127.0.0.1", "-p", str(port), "-u", "P1", "-q", "1"]
    published = subprocess.run(["mosquitto_pub", *common, "-i", "d-1", "-P", good, "-r",
                                "-t", "fleet/P1/hello", "-m", "from d-1"], capture_output=True,
                               text=True, timeout=PATIENCE)
    check(published.returncode == 0, f"mosquitto_pub publishes: {published.stderr}")
    heard = subprocess.run(["mosquitto_sub", *common, "-i", "d-2", "-P", d2_token,
                            "-t", "fleet/P1/#", "-C", "1", "-W", str(PATIENCE)],
                           capture_output=True, text=True, timeout=PATIENCE + 5)
    check(heard.stdout.strip() == "from d-1", f"mosquitto_sub receives it: {heard.stdout!r}")
    refused = subprocess.run(["mosquitto_pub", *common, "-i", "d-1", "-P", d2_token, "-t",
                              "fleet/P1/hello", "-m", "x"], capture_output=True, text=True,
                             timeout=PATIENCE)
    check(refused.returncode != 0 and "not authori" in refused.stderr.lower(),
          f"mosquitto_pub with another device's token is refused: {refused.stderr}")

    # Reload: a broken keys file keeps the keys in force; a fixed one brings the new keys.
    write_keys(keys, [f"products/P1 {NEW_PRODUCT_KEY}", "products/P1/devices/broken"], 0o640)
    broker.reload("keys.txt:3: expected a scope and a key")
    check(connect(port, "d-1", "P1", good)[0] == 0, "after a broken reload the old keys hold")
    write_keys(keys, [f"products/P1 {NEW_PRODUCT_KEY}"], 0o644)
    broker.reload("1 keys read from")
    renewed = device_token("d-1", NEW_PRODUCT_KEY)
    check(connect(port, "d-1", "P1", renewed)[0] == 0, "after a good reload the new key holds")
    check(connect(port, "d-1", "P1", good)[0] == NOT_AUTHORISED, "and the old key is gone")
    log = broker.text()
    check("can be read by every user" in log, "a keys file others can read gets a warning")

    # The log names the client and the reason, and never a password, a token or a key.
    check("client d-2 not authorised: the client ID is not the token's device name" in log,
          "the log gives the client and the reason")
    for secret in tokens_made + [PRODUCT_KEY, DEVICE_KEY, NEW_PRODUCT_KEY, OTHER_KEY]:
        check(secret not in log, "the log shows no token or key")
    check(broker.process.poll() is None, "the broker is still up")


if __name__ == "__main__":
    sys.exit(main())
