#!/usr/bin/python3
"""miraveltoken-authd as a process on a free loopback port, asked over HTTP as RabbitMQ's HTTP
backend, a gateway and a JSON client ask it, with tokens that `miraveltoken compute` makes; its
limits (oversized headers and bodies, garbage, idle and half-sent requests, a thousand idle
connections), a reload under load, and SIGTERM; then a real nginx in front of a small upstream,
configured with the README's own block, reached with curl, and haproxy with the README's block
over two authds, one of which stops. Every server is started here, every
loop is bounded in count and time, and each server is stopped by its process ID.

Usage: authd_test.py AUTHD MIRAVELTOKEN README"""
import http.client
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import harness  # noqa: E402
from harness import check, free_port, listening  # noqa: E402

KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
OTHER_KEY = "c29tZW9uZS1lbHNlcy1rZXk="
NEW_KEY = "bmV3LXByb2R1Y3Qta2V5"
PATIENCE = 20  # seconds: the bound on every wait



def wait_for(condition, what, log=None):
    harness.wait_for(condition, what, PATIENCE, log)


class Server:
    """A process that listens on port, its output in a log, stopped by its process ID."""

    def __init__(self, command, port, log_path):
        self.port, self.log_path = port, log_path
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: self.process.poll() is None and listening(port) or self.started_badly(),
                 f"{command[0]} to listen", log_path)

    def started_badly(self):
        if self.process.poll() is not None:
            sys.exit(f"{self.process.args[0]} stopped at start:\n{self.text()}")
        return False

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        code = harness.stop(self.process, PATIENCE)
        self.log.close()
        return code


def token(program, *args):
    result = subprocess.run([program, "compute", *args], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def request(port, method, path, body=None, headers=None):
    """(status, headers, body text) of one request on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    connection.request(method, path, body=body, headers=headers or {})
    response = connection.getresponse()
    answer = response.status, dict(response.getheaders()), response.read().decode()
    connection.close()
    return answer


def ask(port, path, params, method="POST"):
    """A RabbitMQ-style question: a form posted, or the same as a query."""
    form = urllib.parse.urlencode(params)
    if method == "POST":
        return request(port, "POST", path, form,
                       {"Content-Type": "application/x-www-form-urlencoded"})[2]
    return request(port, "GET", f"{path}?{form}")[2]


def write_keys(path, lines):
    with open(path, "w") as f:
        f.write("# keys of the authd test\n" + "".join(line + "\n" for line in lines))
    os.chmod(path, 0o640)


def endpoints(port, program):
    day = ["--expires-in", "1d"]
    device = token(program, "--key", KEY, "--product-id", "P1", "--device-name", "d-1", *day)
    user = token(program, "--key", KEY, "--type", "user", "--user-id", "u 1", *day)
    group = token(program, "--key", KEY, "--type", "group", "--project-id", "pr", "--group-id",
                  "g", "--method", "sha256", *day)
    expired = token(program, "--key", KEY, "--type", "user", "--user-id", "u 1", "--et", "1000")
    wrong_key = token(program, "--key", OTHER_KEY, "--type", "user", "--user-id", "u 1", *day)
    unknown = token(program, "--key", KEY, "--type", "user", "--user-id", "nobody", *day)
    for method in ("POST", "GET"):
        user_cases = [
            ({"username": "P1", "password": device, "client_id": "d-1"}, "allow"),
            ({"username": "P1", "password": device, "client_id": "d-2"}, "deny"),
            ({"username": "P2", "password": device, "client_id": "d-1"}, "deny"),
            ({"username": "P1", "password": user, "client_id": "d-1"}, "deny"),
            ({"username": "P1", "password": "", "client_id": "d-1"}, "deny"),
            ({"username": "P1", "client_id": "d-1"}, "deny"),
        ]
        for params, answer in user_cases:
            check(ask(port, "/auth/user", params, method) == answer,
                  f"{method} /auth/user {sorted(params)} {answer}")
        for params, answer in [({"username": "P1", "vhost": "/"}, "allow"),
                               ({"username": "P9", "vhost": "/"}, "deny")]:
            check(ask(port, "/auth/vhost", params, method) == answer, f"{method} vhost {params}")
        queue = {"username": "P1", "vhost": "/", "resource": "queue", "permission": "configure"}
        for name, answer in [("mqtt-subscription-d-1qos1", "allow"), ("other", "deny")]:
            check(ask(port, "/auth/resource", dict(queue, name=name), method) == answer,
                  f"{method} resource {name}")
        topic = {"username": "P1", "vhost": "/", "resource": "topic", "name": "amq.topic",
                 "variable_map.client_id": "d-1"}
        for key, permission, answer in [("devices.P1.d-1.up", "write", "allow"),
                                        ("devices.P1.d-2.up", "write", "deny"),
                                        ("#", "read", "deny")]:
            check(ask(port, "/auth/topic", dict(topic, routing_key=key, permission=permission),
                      method) == answer, f"{method} topic {key} {permission}")

    # A gateway's question: 204 and the scope for a valid token of any scope with a key.
    for text, res, kind in [(user, "userid/u 1", "user"), (group, "projectid/pr/groupid/g", "group"),
                            (device, "products/P1/devices/d-1", "mqtt")]:
        status, headers, _ = request(port, "GET", "/auth/request", headers={"Authorization": text})
        check(status == 204 and headers.get("X-Token-Res") == res and
              headers.get("X-Token-Type") == kind and headers.get("X-Token-Expires", "").isdigit(),
              f"/auth/request {kind}: {status} {headers}")
    for what, headers in [("expired", {"Authorization": expired}),
                          ("wrong key", {"Authorization": wrong_key}),
                          ("no key for the scope", {"Authorization": unknown}),
                          ("garbage", {"Authorization": "Bearer x"}), ("none", {})]:
        status = request(port, "GET", "/auth/request", headers=headers)[0]
        check(status == 401, f"/auth/request {what}: {status}")

    # JSON, as EMQX-style brokers ask.
    json_cases = [
        ('{"token": "%s", "username": "P1", "client_id": "d-1"}' % device, 200, '"result":"allow"'),
        ('{"token": "%s", "type": "user"}' % device, 200, '"reason":"wrong_type"'),
        ('{"token": "%s"}' % expired, 200, '"reason":"expired"'),
        ('{"token": 5}', 400, '"reason":"bad_request"'),
        ('{"token": "x", "type": "robot"}', 400, '"reason":"bad_request"'),
        ('{"tok', 400, '"result":"deny"'),
        ('[]', 400, '"result":"deny"'),
    ]
    for body, status, part in json_cases:
        got = request(port, "POST", "/verify", body, {"Content-Type": "application/json"})
        check(got[0] == status and part in got[2], f"/verify {body[:30]}: {got[0]} {got[2]}")
    check(request(port, "GET", "/verify")[0] == 405, "GET /verify is not allowed")
    check(request(port, "GET", "/nowhere")[0] == 404, "an unknown path is 404")
    check(request(port, "GET", "/healthz")[:3:2] == (200, "ok\n"), "/healthz")
    metrics = request(port, "GET", "/metrics")[2]
    for line in ['miraveltoken_authd_decisions_total{endpoint="user",reason="accepted"} 2',
                 'miraveltoken_authd_decisions_total{endpoint="request",reason="expired"} 1',
                 "miraveltoken_authd_keys 3", "miraveltoken_authd_decision_seconds_count"]:
        check(line in metrics, f"/metrics has {line}")
    return [device, user, group, expired, wrong_key, unknown]


def limits(port):
    status = request(port, "GET", "/healthz", headers={"X-Big": "x" * 20000})[0]
    check(400 <= status < 500, f"an oversized header gets a 4xx: {status}")
    status = request(port, "GET", "/auth/user?" + "a=" + "x" * 20000)[0]
    check(400 <= status < 500, f"an oversized request line gets a 4xx: {status}")
    status = request(port, "POST", "/verify", "x" * 10000, {"Content-Type": "application/json"})[0]
    check(status == 413, f"an oversized body gets 413: {status}")
    # Garbage closes that connection and nothing else.
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
        s.sendall(b"\x00\xff garbage \r\n\r\n\x16\x03\x01")
        s.settimeout(PATIENCE)
        data = b""
        while chunk := s.recv(4096):
            data += chunk
        check(data == b"" or data.startswith(b"HTTP/1.1 4"), f"garbage gets a 4xx or nothing: {data[:40]}")
    check(request(port, "GET", "/healthz")[0] == 200, "and the service answers others")
    # A client that sends half a request, and one that sends nothing, are closed once idle.
    half = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    half.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
    idle = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    start = time.monotonic()
    for s in (half, idle):
        while s.recv(4096):
            pass
        s.close()
    check(time.monotonic() - start < PATIENCE, "idle and half-sent clients are closed")
    # A thousand idle connections, and valid requests still get answers.
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    crowd = [socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) for _ in range(1000)]
    answered = sum(request(port, "GET", "/healthz")[0] == 200 for _ in range(20))
    check(answered == 20, f"with 1000 idle connections, 20 of 20 answered: {answered}")
    for s in crowd:
        s.close()


def reload_under_load(server, program, keys):
    port = server.port
    old = token(program, "--key", KEY, "--product-id", "P1", "--device-name", "d-1",
                "--expires-in", "1d")
    new = token(program, "--key", NEW_KEY, "--product-id", "P3", "--device-name", "d-1",
                "--expires-in", "1d")
    params = {"username": "P1", "password": old, "client_id": "d-1"}
    answers, stop = [], threading.Event()

    def load():
        deadline = time.monotonic() + PATIENCE
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
        for _ in range(20000):  # bounded in count and in time
            if stop.is_set() or time.monotonic() > deadline:
                break
            connection.request("POST", "/auth/user", urllib.parse.urlencode(params),
                               {"Content-Type": "application/x-www-form-urlencoded"})
            response = connection.getresponse()
            answers.append((response.status, response.read()))
        connection.close()

    loaders = [threading.Thread(target=load) for _ in range(4)]
    for t in loaders:
        t.start()
    time.sleep(0.3)
    write_keys(keys, [f"products/P1 {KEY}", f"userid/u%201 {KEY}",
                      f"projectid/pr/groupid/g {KEY}", f"products/P3 {NEW_KEY}"])
    server.process.send_signal(signal.SIGHUP)
    wait_for(lambda: "4 keys read from" in server.text(), "the reload")
    time.sleep(0.3)
    stop.set()
    for t in loaders:
        t.join()
    check(len(answers) > 0 and all(a == (200, b"allow") for a in answers),
          f"every answer during the reload allowed the device: {len(answers)} answers, "
          f"{sum(a != (200, b'allow') for a in answers)} not")
    check(ask(port, "/auth/user", {"username": "P3", "password": new, "client_id": "d-1"}) ==
          "allow", "the key the reload added is in force")
    write_keys(keys, ["products/P1 not-base64!"])
    server.process.send_signal(signal.SIGHUP)
    wait_for(lambda: re.search(r"keys.txt:2: key: key not Base64.*; the keys read before stay in "
                               r"force", server.text()), "a failed reload")
    check(ask(port, "/auth/user", params) == "allow", "a failed reload keeps the keys in force")
    check("miraveltoken_authd_reload_failures_total 1" in request(port, "GET", "/metrics")[2],
          "the failed reload is counted")


def haproxy_in_front(folder, readme, authd, authd_port, program):
    """The README's haproxy block, with its addresses made this test's, over this authd and a
    second one; requests still get right answers when one authd stops."""
    second_port, haproxy_port = free_port(), free_port()
    keys = os.path.join(folder, "keys-second.txt")
    write_keys(keys, [f"userid/u%201 {KEY}"])
    config = harness.readme_block(readme, "defaults", {
        "127.0.0.1:8078": f"127.0.0.1:{haproxy_port}",
        "10.0.0.11:8079": f"127.0.0.1:{authd_port}",
        "10.0.0.12:8079": f"127.0.0.1:{second_port}"})
    conf = os.path.join(folder, "haproxy.cfg")
    with open(conf, "w") as f:
        f.write(config)
    second = Server([authd, "--keys", keys, "--listen", f"127.0.0.1:{second_port}"], second_port,
                    os.path.join(folder, "authd-second.log"))
    haproxy = None
    try:
        haproxy = Server(["haproxy", "-db", "-f", conf], haproxy_port,
                         os.path.join(folder, "haproxy.log"))
        user = token(program, "--key", KEY, "--type", "user", "--user-id", "u 1",
                     "--expires-in", "1d")
        wrong = token(program, "--key", OTHER_KEY, "--type", "user", "--user-id", "u 1",
                      "--expires-in", "1d")

        def answers():
            return [request(haproxy_port, "GET", "/auth/request",
                            headers={"Authorization": t})[0] for t in [user, wrong] * 10]

        check(answers() == [204, 401] * 10, "through haproxy, valid and wrong-key tokens")
        check(second.stop() == 0, "one authd behind haproxy stops")
        check(answers() == [204, 401] * 10, "and haproxy's answers stay right without it")
    finally:
        if haproxy is not None:
            haproxy.stop()
        second.stop()


def nginx_in_front(folder, readme, authd_port, program):
    """The README's nginx block, with its ports and paths made this test's, in front of an
    upstream that says who nginx let through."""
    nginx_port, api_port = free_port(), free_port()
    config = harness.readme_block(readme, "upstream api {", {
        "listen 80;": f"listen 127.0.0.1:{nginx_port};",
        "server 127.0.0.1:8080;": f"server 127.0.0.1:{api_port};",
        "127.0.0.1:8079": f"127.0.0.1:{authd_port}"})
    upstream = (f"server {{ listen 127.0.0.1:{api_port}; location / {{ "
                f"return 200 \"upstream saw $http_x_token_res\\n\"; }} }}")
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"daemon off;\nmaster_process off;\npid {folder}/nginx.pid;\n"
                f"error_log {folder}/nginx-error.log;\nevents {{}}\nhttp {{\n"
                f"access_log off;\nclient_body_temp_path {folder};\nproxy_temp_path {folder};\n"
                f"{config}\n{upstream}\n}}\n")
    nginx = Server(["nginx", "-c", conf, "-p", folder], nginx_port,
                   os.path.join(folder, "nginx.log"))
    try:
        day = ["--expires-in", "1d"]
        user = token(program, "--key", KEY, "--type", "user", "--user-id", "u 1", *day)
        cases = [
            ("valid", ["-H", f"Authorization: {user}"], "200", "upstream saw userid/u 1"),
            ("expired", ["-H", "Authorization: " + token(
                program, "--key", KEY, "--type", "user", "--user-id", "u 1", "--et", "1000")],
             "401", ""),
            ("wrong key", ["-H", "Authorization: " + token(
                program, "--key", OTHER_KEY, "--type", "user", "--user-id", "u 1", *day)],
             "401", ""),
            ("missing", [], "401", ""),
        ]
        for what, args, status, body in cases:
            result = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", *args,
                                     f"http://127.0.0.1:{nginx_port}/orders"],
                                    capture_output=True, text=True, timeout=PATIENCE)
            got_body, _, got_status = result.stdout.rpartition("\n")
            check(got_status == status and body in got_body,
                  f"through nginx, {what}: {got_status} {got_body!r}")
    finally:
        nginx.stop()


def main():
    authd, program, readme = (os.path.abspath(a) for a in sys.argv[1:4])
    folder = tempfile.mkdtemp(prefix="miraveltoken-authd-")
    keys = os.path.join(folder, "keys.txt")
    write_keys(keys, [f"products/P1 {KEY}", f"userid/u%201 {KEY}",
                      f"projectid/pr/groupid/g {KEY}"])
    port = free_port()
    server = Server([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}", "--idle-timeout",
                     "2", "--threads", "2"], port, os.path.join(folder, "authd.log"))
    try:
        secrets = endpoints(port, program)
        limits(port)
        reload_under_load(server, program, keys)
        nginx_in_front(folder, readme, port, program)
        haproxy_in_front(folder, readme, authd, port, program)
    finally:
        code = server.stop()
    check(code == 0, f"SIGTERM stops it cleanly: exit {code}")
    log = server.text()
    check("refused user from 127.0.0.1 for P1: client_id_mismatch" in log,
          "a refusal is logged with the peer, the product and the reason")
    for secret in secrets + [KEY, OTHER_KEY, NEW_KEY]:
        check(secret not in log, "the log shows no token or key")
    refused = subprocess.run([authd, "--keys", os.path.join(folder, "none")], capture_output=True,
                             text=True, timeout=PATIENCE)
    check(refused.returncode != 0 and "cannot be opened" in refused.stderr,
          f"a keys file that cannot be read stops it at start: {refused.stderr}")
    shutil.rmtree(folder)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
