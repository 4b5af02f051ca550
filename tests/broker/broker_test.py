#!/usr/bin/python3
"""The broker plugin in a real Mosquitto on a free loopback port, driven by clients no one here
wrote (paho-mqtt, mosquitto_pub and mosquitto_sub) with tokens that `miraveltoken compute`
makes: a device gets in with its own valid token and nothing else does, devices keep to their
topics, and a reload with a broken keys file keeps the keys in force. The test starts the broker,
bounds every wait, and stops it by its process ID. No check depends on how fast anything runs.

Usage: broker_test.py PLUGIN MIRAVELTOKEN   (run with /usr/bin/python3, which has paho-mqtt)"""
import grp
import os
import re
import pwd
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
import key_places  # noqa: E402
from harness import check, free_port, still_connected  # noqa: E402

PRODUCT_KEY = "cHJvZHVjdC1rZXktb2YtUDE="
DEVICE_KEY = "ZGV2aWNlLWtleS1vZi1vd24="
NEW_PRODUCT_KEY = "bmV3LXByb2R1Y3Qta2V5"
OTHER_KEY = "c29tZW9uZS1lbHNlcy1rZXk="
PATIENCE = 20  # seconds: the bound on every wait for the broker
NOT_AUTHORISED = 5  # CONNACK return code in MQTT 3.1.1
NOT_AUTHORISED_V5 = 135  # reason code 0x87 in MQTT 5


def config_text(port, plugin, keys, options, extra=""):
    """A broker on the loopback port with the plugin, its keys file and options, logging all to
    stderr."""
    return (f"listener {port} 127.0.0.1\nallow_anonymous false\nlog_dest stderr\n"
            f"log_type all\n{extra}plugin {plugin}\nplugin_opt_keys {keys}\n" +
            "".join(f"plugin_opt_{name} {value}\n" for name, value in options.items()))


class Broker:
    def __init__(self, folder, config, port, name="broker"):
        """Starts Mosquitto with the configuration text, which listens on port."""
        self.port = port
        self.conf = os.path.join(folder, name + ".conf")
        with open(self.conf, "w") as f:
            f.write(config)
        self.log_path = os.path.join(folder, name + ".log")
        self.start()

    @classmethod
    def with_plugin(cls, plugin, folder, keys, options, extra="", name="broker"):
        port = free_port()
        return cls(folder, config_text(port, plugin, keys, options, extra), port, name)

    def start(self):
        self.log = open(self.log_path, "a")
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.log,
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
        harness.wait_for(condition, what, PATIENCE, self.log_path)

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def reload(self, expected):
        """Sends SIGHUP and waits until the log holds one more line with expected."""
        before = self.text().count(expected)
        self.process.send_signal(signal.SIGHUP)
        self.wait_for(lambda: self.text().count(expected) > before, f"a reload saying {expected}")

    def stop(self):
        harness.stop(self.process, PATIENCE)
        self.log.close()


def token(program, *args):
    result = subprocess.run([program, "compute", *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def connect(port, client_id, username, password, protocol=mqtt.MQTTv311, clean_session=True,
            flags=None):
    """The CONNACK's return (or MQTT 5 reason) code, and the client, connected or not; the
    CONNACK's flags go into flags when it is given."""
    result = {}
    if protocol == mqtt.MQTTv5:
        client = mqtt.Client(client_id=client_id, protocol=protocol)
    else:
        client = mqtt.Client(client_id=client_id, protocol=protocol, clean_session=clean_session)
    if username is not None:
        client.username_pw_set(username, password)

    def on_connect(client, userdata, connack_flags, rc, properties=None):
        result["rc"] = rc.value if hasattr(rc, "value") else rc
        if flags is not None:
            flags.update(connack_flags)

    client.on_connect = on_connect
    client.connect("127.0.0.1", port, keepalive=30)
    deadline = time.monotonic() + PATIENCE
    while "rc" not in result and time.monotonic() < deadline:
        client.loop(timeout=0.1)
    if result.get("rc") != 0:
        client.disconnect()
    return result.get("rc"), client


def owned_by_broker(path, mode=0o640, folder=False):
    """Makes path (a file, or a folder) the broker's own once it drops root."""
    if folder:
        os.makedirs(path, exist_ok=True)
    else:
        open(path, "a").close()
    os.chmod(path, mode)
    if os.geteuid() == 0:
        os.chown(path, pwd.getpwnam("mosquitto").pw_uid, grp.getgrnam("mosquitto").gr_gid)
    return path


def write_keys(path, lines, mode):
    with open(path, "w") as f:
        f.write("# keys of the broker test\n" + "".join(line + "\n" for line in lines))
    os.chmod(path, mode)
    if os.geteuid() == 0:  # the broker reads it as its own user once it drops root
        os.chown(path, 0, grp.getgrnam("mosquitto").gr_gid)


def refuses_to_start(plugin, folder, keys):
    """A keys file with a line that cannot be read stops the broker at start, naming the line; so
    do an option the plugin does not know and a topic pattern that is no MQTT filter or would open
    every topic, naming the pattern."""
    broken = os.path.join(folder, "broken.keys")
    write_keys(broken, [f"products/P1 {PRODUCT_KEY}", "products/P2 not-base64!"], 0o640)
    cases = (
        (broken, {}, "broken.keys:3:13: key: key not Base64"),
        (keys, {"topic": "x"}, "plugin_opt_topic is not an option"),
        (keys, {"topics": "devices/#/config"},
         "the topic pattern devices/#/config cannot be used: # may only be the last level"),
        (keys, {"topics": "devices/+/#/x"}, "the topic pattern devices/+/#/x cannot be used"),
        (keys, {"topics": "#/%d"}, "the topic pattern #/%d cannot be used"),
        (keys, {"topics": "devices/%P/%d"}, "the topic pattern devices/%P/%d cannot be used"),
        (keys, {"topics": "+x"}, "the topic pattern +x cannot be used"),
        (keys, {"topics": ","}, "no topic pattern is given"),
        (keys, {"topics": "devices/%p/%d/#       # optional: each device's own topics"},
         "the topic pattern # cannot be used: it opens every topic"),
        (keys, {"other_clients": "allow"}, "allow is neither refuse nor defer"),
    )
    for keys_file, options, message in cases:
        conf = os.path.join(folder, "refused.conf")
        with open(conf, "w") as f:
            f.write(config_text(free_port(), plugin, keys_file, options))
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
    refuses_to_start(plugin, folder, keys)
    for scenario in (run, readme_block, no_takeover_across_products, other_clients_deferred):
        scenario(plugin, program, folder)
    shutil.rmtree(folder)
    return harness.summary()


class Started:
    """A broker for the length of a with block, stopped by its process ID at the end."""

    def __init__(self, broker):
        self.broker = broker

    def __enter__(self):
        return self.broker

    def __exit__(self, *_):
        self.broker.stop()


def subscribe(broker, client, topic):
    """The QoS granted, or 0x80 when the subscription is refused."""
    granted = []
    client.on_subscribe = lambda c, u, mid, qos, properties=None: granted.extend(qos)
    client.subscribe(topic, qos=1)
    broker.wait_for(lambda: client.loop(timeout=0.05) == 0 and granted, f"a SUBACK: {topic}")
    return granted[0]


def publish(broker, client, topic, payload):
    sent = client.publish(topic, payload, qos=1)
    broker.wait_for(lambda: client.loop(timeout=0.05) == 0 and sent.is_published(),
                    f"the PUBACK of {topic}")


def listen(client):
    """The topics of the messages the client receives, as they come."""
    heard = []
    client.on_message = lambda c, u, message: heard.append(message.topic)
    return heard


def readme_block(plugin, program, folder):
    """The configuration the README shows, as it is but for the places of files and that it
    listens on the loopback address, starts a broker that does what the README says."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    keys = os.path.join(folder, "readme.keys")
    write_keys(keys, [f"products/P1 {PRODUCT_KEY}"], 0o640)
    port = free_port()
    places = {"listener 1883": f"listener {port} 127.0.0.1",
              "/etc/mosquitto/miraveltoken.keys": keys}
    config = harness.readme_block(readme, "listener 1883", places)
    config = re.sub(r"^plugin /\S+$", f"plugin {plugin}", config, flags=re.M)
    with Started(Broker(folder, config + "log_dest stderr\nlog_type all\n", port,
                        "readme")) as broker:
        check("a device may use only the topics devices/%p/%d/#" in broker.text(),
              "the README's broker logs the topic patterns in force")
        rc, device = connect(port, "d-1", "P1", token(program, "--key", PRODUCT_KEY,
                                                      "--product-id", "P1", "--device-name",
                                                      "d-1", "--expires-in", "1d"))
        check(rc == 0, f"a device gets in at the README's broker: {rc}")
        check(subscribe(broker, device, "#") == 0x80, "the README's broker refuses # to a device")
        check(subscribe(broker, device, "devices/P1/d-1/#") == 1, "and grants its own topics")
        device.disconnect()


def no_takeover_across_products(plugin, program, folder):
    """Two products on one broker, P1's fleet connecting with plain device names as declared: P2's
    device of the same name never takes over, wipes, inherits or pre-claims a P1 device's
    connection or stored session, by MQTT 3.1.1 or 5, also across a restart with persistence;
    it connects beside it as P2/d-01. With nothing declared and two products, plain names are
    nobody's. A token that expires while connected cuts its connection then."""
    keys = os.path.join(folder, "products.keys")
    write_keys(keys, [f"products/P1 {PRODUCT_KEY}", f"products/P2 {OTHER_KEY}"], 0o640)
    store = owned_by_broker(os.path.join(folder, "store"), 0o750, folder=True)
    persistence = f"persistence true\npersistence_location {store}/\n"
    day = ["--expires-in", "1d"]

    def device(product, name):
        key = PRODUCT_KEY if product == "P1" else OTHER_KEY
        return token(program, "--key", key, "--product-id", product, "--device-name", name, *day)

    p1, p1_d2, p2 = device("P1", "d-01"), device("P1", "d-02"), device("P2", "d-01")
    options = {"topics": "devices/%p/%d/# fleet/%p/#", "plain_client_ids": "P1"}
    with Started(Broker.with_plugin(plugin, folder, keys, options, persistence,
                                    "takeover")) as broker:
        _, owner = connect(broker.port, "d-01", "P1", p1, clean_session=False)
        check(subscribe(broker, owner, "fleet/P1/#") == 1, "the owner subscribes")
        for clean in (True, False):
            rc, _ = connect(broker.port, "d-01", "P2", p2, clean_session=clean)
            check(rc == NOT_AUTHORISED,
                  f"another product's d-01 is refused while the owner is connected: {rc}")
        rc, _ = connect(broker.port, "d-01", "P2", p2, protocol=mqtt.MQTTv5)
        check(rc == NOT_AUTHORISED_V5, f"also by MQTT 5: {rc}")
        check(still_connected(owner), "the owner is not kicked off")
        owner.disconnect()
        _, sender = connect(broker.port, "d-02", "P1", p1_d2)
        publish(broker, sender, "fleet/P1/queued", b"for d-01")
        sender.disconnect()
        rc, _ = connect(broker.port, "d-01", "P2", p2, clean_session=True)
        check(rc == NOT_AUTHORISED, f"nor may it wipe the stored session: {rc}")
        # No name can be claimed ahead of its owner: P2 never holds a plain name, so P1's d-05
        # connects whatever P2's devices tried before.
        p2_d5 = device("P2", "d-05")
        check(connect(broker.port, "d-05", "P2", p2_d5, protocol=mqtt.MQTTv5)[0] ==
              NOT_AUTHORISED_V5, "P2's d-05 cannot take the plain name d-05")
        rc, later = connect(broker.port, "d-05", "P1", device("P1", "d-05"))
        check(rc == 0, f"which P1's d-05 then uses: {rc}")
        later.disconnect()
        broker.stop()
        broker.start()
        rc, _ = connect(broker.port, "d-01", "P2", p2, clean_session=False)
        check(rc == NOT_AUTHORISED, f"nor inherit it after a restart: {rc}")
        flags = {}
        rc, owner = connect(broker.port, "d-01", "P1", p1, clean_session=False, flags=flags)
        heard = listen(owner)
        check(rc == 0 and flags.get("session present") == 1,
              f"the owner finds its session after the restart: {rc} {flags}")
        broker.wait_for(lambda: owner.loop(timeout=0.05) == 0 and heard, "the queued message")
        check(heard == ["fleet/P1/queued"], f"with the message queued for it: {heard}")
        rc, twin = connect(broker.port, "P2/d-01", "P2", p2)
        check(rc == 0, f"the other product's d-01 connects as P2/d-01: {rc}")
        rc, qualified = connect(broker.port, "P1/d-02", "P1", p1_d2)
        check(rc == 0, f"any device may connect as product/device: {rc}")
        check(connect(broker.port, "P1/d-01", "P2", p2)[0] == NOT_AUTHORISED,
              "but not as another product's")
        check(still_connected(owner) and still_connected(twin), "the two stay connected")
        check("the client ID is the device's plain name" in broker.text(), "the log says why")

        # A token that expires while its device is connected cuts the connection then.
        expiry = int(time.time()) + 3
        brief = token(program, "--key", PRODUCT_KEY, "--product-id", "P1", "--device-name", "d-03",
                      "--et", str(expiry))
        rc, short = connect(broker.port, "d-03", "P1", brief)
        check(rc == 0 and still_connected(short, 1.0), "a token about to expire still connects")
        broker.wait_for(lambda: short.loop(timeout=0.1) != 0 or not short.is_connected(),
                        "the device whose token expired to be disconnected")
        check(time.time() >= expiry, "it is cut only once its token has expired")
        check("client \"d-03\" disconnected: its token has expired" in broker.text(),
              "the log says so")
        check(still_connected(owner), "the devices whose tokens hold stay connected")
        for client in (owner, twin, qualified):
            client.disconnect()
    plain_names_kept_across_reloads(plugin, program, folder, persistence)
    # Nothing declared, two products: a plain name is nobody's; an old claims file is ignored.
    with Started(Broker.with_plugin(plugin, folder, keys, {"claims": "/nonexistent/claims"},
                                    name="undeclared")) as broker:
        check(connect(broker.port, "d-01", "P1", p1)[0] == NOT_AUTHORISED,
              "with keys of two products and nothing declared, plain names are refused")
        rc, client = connect(broker.port, "P1/d-01", "P1", p1)
        check(rc == 0, f"and product/device connects: {rc}")
        client.disconnect()
        check("plain client IDs are no product's" in broker.text() and
              "plugin_opt_claims is no longer used" in broker.text(),
              "the log says whose the plain names are, and that claims are no longer kept")


def plain_names_kept_across_reloads(plugin, program, folder, persistence):
    """auto gives the plain client IDs to the one product of the keys at start, and keeps them
    its own: a reload that replaces P1 with P2 hands P2's devices neither the names nor the
    sessions that P1's devices left under them."""
    keys = os.path.join(folder, "auto.keys")
    write_keys(keys, [f"products/P1 {PRODUCT_KEY}"], 0o640)
    day = ["--expires-in", "1d"]
    p1 = token(program, "--key", PRODUCT_KEY, "--product-id", "P1", "--device-name", "d-01", *day)
    p2 = token(program, "--key", OTHER_KEY, "--product-id", "P2", "--device-name", "d-01", *day)
    with Started(Broker.with_plugin(plugin, folder, keys, {"plain_client_ids": "auto"},
                                    persistence, "auto")) as broker:
        rc, owner = connect(broker.port, "d-01", "P1", p1, clean_session=False)
        check(rc == 0, f"P1, the one product at start, owns the plain names: {rc}")
        owner.disconnect()  # its session stays, under d-01
        write_keys(keys, [f"products/P2 {OTHER_KEY}"], 0o640)
        broker.reload("hold no key of product P1")
        flags = {}
        rc, _ = connect(broker.port, "d-01", "P2", p2, clean_session=False, flags=flags)
        check(rc == NOT_AUTHORISED,
              f"after a reload to P2 alone, P2's d-01 cannot take the plain name d-01: {rc}")
        rc, client = connect(broker.port, "P2/d-01", "P2", p2)
        check(rc == 0, f"it connects as P2/d-01: {rc}")
        client.disconnect()


def other_clients_deferred(plugin, program, folder):
    """With other_clients defer, a client without a token is left to the broker's password_file
    and acl_file, which a reload reloads too; devices keep to their own topics by default, and no
    other client takes over a device's client ID."""
    keys = os.path.join(folder, "deferred.keys")
    write_keys(keys, [f"products/P1 {PRODUCT_KEY}", f"products/P2 {OTHER_KEY}"], 0o640)
    passwords = owned_by_broker(os.path.join(folder, "passwords"))
    subprocess.run(["mosquitto_passwd", "-b", passwords, "backend", "s3cret"], check=True)
    acl = owned_by_broker(os.path.join(folder, "acl"))
    with open(acl, "w") as f:
        f.write("user backend\ntopic readwrite devices/#\nuser ops\ntopic read devices/#\n")
    extra = f"password_file {passwords}\nacl_file {acl}\n"
    day = ["--expires-in", "1d"]
    p1 = token(program, "--key", PRODUCT_KEY, "--product-id", "P1", "--device-name", "d-01", *day)
    p2 = token(program, "--key", OTHER_KEY, "--product-id", "P2", "--device-name", "d-09", *day)
    with Started(Broker.with_plugin(plugin, folder, keys, {"other_clients": "defer",
                                                           "plain_client_ids": "P1"}, extra,
                                    "deferred")) as broker:
        check("topics devices/%p/%d/#" in broker.text(), "each device's own topics by default")
        rc, backend = connect(broker.port, "backend/svc", "backend", "s3cret")
        check(rc == 0, f"a password_file user gets in beside the plugin: {rc}")
        check(connect(broker.port, "backend/svc2", "backend", "wrong")[0] == NOT_AUTHORISED,
              "with a wrong password it does not")
        # P1 owns the plain names and its key signs for any device: every plain name may be one
        # of its devices, offline with a stored session, and is no other client's.
        for client_id in ("svc", "d-77"):
            check(connect(broker.port, client_id, "backend", "s3cret")[0] == NOT_AUTHORISED,
                  f"a password_file user cannot take the plain name {client_id} of P1's devices")
        rc, device = connect(broker.port, "d-01", "P1", p1)
        check(rc == 0, f"a device gets in: {rc}")
        check(connect(broker.port, "d-01", "backend", "s3cret")[0] == NOT_AUTHORISED,
              "another client cannot take over a device's client ID")
        check(still_connected(device), "and the device stays connected")
        heard = listen(backend)
        check(subscribe(broker, backend, "devices/#") == 1, "acl_file grants the backend's topics")
        check(connect(broker.port, "P2/d-09", "backend", "s3cret")[0] == NOT_AUTHORISED,
              "nor a client ID of the form product/device")
        _, stranger = connect(broker.port, "P2/d-09", "P2", p2)
        for client, topic in ((device, "#"), (stranger, "#"), (stranger, "devices/P1/d-01/#")):
            check(subscribe(broker, client, topic) == 0x80, f"a device may not subscribe {topic}")
        stranger_heard = listen(stranger)
        publish(broker, stranger, "devices/P1/d-01/cmd", b"intruding")
        publish(broker, device, "devices/P1/d-01/up", b"hello")
        broker.wait_for(lambda: backend.loop(timeout=0.05) == 0 and heard, "the backend to hear")
        check(heard == ["devices/P1/d-01/up"], f"only the device's own message arrives: {heard}")
        check(not stranger_heard, "the other product's device hears nothing")
        subprocess.run(["mosquitto_passwd", "-b", passwords, "ops", "pa55"], check=True)
        check(connect(broker.port, "ops/1", "ops", "pa55")[0] == NOT_AUTHORISED, "ops is unknown")
        broker.reload("keys read from")
        broker.wait_for(lambda: connect(broker.port, "ops/1", "ops", "pa55")[0] == 0,
                        "the password file to be reloaded after the plugin")
        for client in (backend, device, stranger):
            client.disconnect()


def run(plugin, program, folder):
    """A device gets in with its own valid token and nothing else does; devices keep to their
    topics; a reload with a broken keys file keeps the keys in force, and one that changes a key
    cuts the devices it signed."""
    keys = os.path.join(folder, "keys.txt")
    with Started(Broker.with_plugin(plugin, folder, keys, {"topics": "devices/%p/%d/# fleet/%p/#",
                                                           "methods": "md5 sha256"})) as broker:
        checks_at(broker, program, keys)
        keys_files_in_the_log(broker, keys)


def keys_files_in_the_log(broker, keys):
    """Each keys file of the shared table is put in force or refused at a reload as authd's
    --check says, and the broker's log shows no word of any key."""
    with open(keys) as f:
        whole = f.read()
    for text, takes, says in key_places.keys_file_cases(PRODUCT_KEY):
        with open(keys, "w") as f:
            f.write(text)
        broker.reload(f"{keys}{says}" if says.startswith(":") else says)
        said = [line for line in broker.text().splitlines() if says in line][-1]
        check(takes or "the keys read before stay in force" in said,
              f"a reload of {text[:30]!r} keeps the keys in force: {said}")
    for key in [PRODUCT_KEY] + key_places.KEYS_IN_OTHER_FORMS:
        check(not key_places.shows_key(broker.text(), key), "the broker's log shows no key")
    with open(keys, "w") as f:
        f.write(whole)
    broker.reload(f"read from {keys}")


def checks_at(broker, program, keys):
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
    # The shared table of a key in every place, with the product's key: as the password, and as
    # the username and client ID too, it gets nobody in (and, below, the log never shows it).
    for text in key_places.tokens_with(PRODUCT_KEY):
        for client_id, username in [("d-1", "P1"), (text, text)]:
            rc, _ = connect(port, client_id, username, text)
            check(rc == NOT_AUTHORISED, f"a key as the password is refused, got {rc}")
    rc, _ = connect(port, "d-2", "P1", good, protocol=mqtt.MQTTv5)
    check(rc == NOT_AUTHORISED_V5, f"MQTT 5: refused with reason 0x87, got {rc}")

    # Topics: a device cannot subscribe to another's topic nor publish on it.
    _, spy = connect(port, "d-1", "P1", good)
    check(subscribe(broker, spy, "devices/P1/d-2/#") == 0x80, "another device's topics are refused")
    check(subscribe(broker, spy, "devices/P1/d-1/#") == 1, "a device's own topics are granted")
    d2_token = device_token("d-2")
    _, owner = connect(port, "d-2", "P1", d2_token)
    received = []
    owner.on_message = lambda c, u, message: received.append(message.topic)
    check(subscribe(broker, owner, "devices/P1/d-2/#") == 1, "the owner subscribes to its topics")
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

    # Reload: a broken keys file keeps the keys in force; a fixed one brings the new keys and cuts
    # the devices the old key signed.
    write_keys(keys, [f"products/P1 {NEW_PRODUCT_KEY}", "products/P1/devices/broken"], 0o640)
    broker.reload("keys.txt:3:1: a scope needs a key after it")
    check(connect(port, "d-1", "P1", good)[0] == 0, "after a broken reload the old keys hold")
    _, signed_by_old_key = connect(port, "d-1", "P1", good)
    write_keys(keys, [f"products/P1 {NEW_PRODUCT_KEY}"], 0o644)
    broker.reload("1 key read from")
    broker.wait_for(lambda: signed_by_old_key.loop(timeout=0.1) != 0 or
                    not signed_by_old_key.is_connected(), "a device of the old key to be cut")
    renewed = device_token("d-1", NEW_PRODUCT_KEY)
    check(connect(port, "d-1", "P1", renewed)[0] == 0, "after a good reload the new key holds")
    check(connect(port, "d-1", "P1", good)[0] == NOT_AUTHORISED, "and the old key is gone")
    log = broker.text()
    check("can be read by every user" in log, "a keys file others can read gets a warning")

    # The log names the client and the reason, and never a password, a token or a key.
    check('client "d-2" of product "P1" from 127.0.0.1 not authorised: client_id_mismatch: '
          in log,
          "the log gives the client, product, address and reason")
    for secret in tokens_made:
        check(secret not in log, "the log shows no token")
    for key in [PRODUCT_KEY, DEVICE_KEY, NEW_PRODUCT_KEY, OTHER_KEY]:
        check(not key_places.shows_key(log, key), "the log shows no key, whole or in part: " +
              "".join(line for line in log.splitlines(True) if key_places.shows_key(line, key)))
    check(broker.process.poll() is None, "the broker is still up")


if __name__ == "__main__":
    sys.exit(main())
