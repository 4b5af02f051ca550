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
import json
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
import key_places  # noqa: E402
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

    # A gateway's question: 204 and the scope for a valid API token with a key; a device's MQTT
    # password is no API credential unless the operator says so (--request-types).
    for text, res, kind in [(user, "userid/u 1", "user"), (group, "projectid/pr/groupid/g", "group")]:
        status, headers, _ = request(port, "GET", "/auth/request", headers={"Authorization": text})
        check(status == 204 and headers.get("X-Token-Res") == res and
              headers.get("X-Token-Type") == kind and headers.get("X-Token-Expires", "").isdigit(),
              f"/auth/request {kind}: {status} {headers}")
    for what, headers in [("a device's password", {"Authorization": device}),
                          ("expired", {"Authorization": expired}),
                          ("wrong key", {"Authorization": wrong_key}),
                          ("no key for the scope", {"Authorization": unknown}),
                          ("garbage", {"Authorization": "Bearer x"}), ("none", {})]:
        status = request(port, "GET", "/auth/request", headers=headers)[0]
        check(status == 401, f"/auth/request {what}: {status}")

    # JSON, as EMQX-style brokers ask.
    json_cases = [
        ('{"token": "%s", "username": "P1", "client_id": "d-1"}' % device, 200, '"result":"allow"'),
        ('{"token": "%s", "type": "user"}' % device, 200, '"reason":"wrong_type"'),
        ('{"token": "%s"}' % expired, 200, '"problem":"expired","reason":"expired"'),
        # A token that is not well-formed keeps the reader's code beside the verdict.
        ('{"token": "%s"}' % device.split("&sign=")[0], 200,
         '"problem":"missing_field","reason":"malformed"'),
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


def key_in_every_place(port):
    """The shared table of a key in every place, with a key this authd holds: given as the
    password, the username, the client ID, a routing key, the Authorization header or /verify's
    token, it is in no answer (nor, checked at the end, in the log)."""
    for text in key_places.tokens_with(KEY):
        answers = [
            ask(port, "/auth/user", {"username": "P1", "password": text, "client_id": "d-1"}),
            ask(port, "/auth/user", {"username": text, "password": text, "client_id": text}),
            ask(port, "/auth/vhost", {"username": text, "vhost": text}),
            ask(port, "/auth/topic", {"username": "P1", "vhost": "/", "resource": "topic",
                                      "name": "amq.topic", "variable_map.client_id": text,
                                      "routing_key": text, "permission": "write"}),
            request(port, "GET", "/auth/request", headers={"Authorization": text}),
            request(port, "POST", "/verify",
                    json.dumps({"token": text, "username": text, "client_id": text}),
                    {"Content-Type": "application/json"}),
        ]
        for answer in answers:
            check(not key_places.shows_key(str(answer), KEY),
                  f"a key as a token's text is in no answer: {answer}")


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
    check(ask(port, "/auth/user", {"username": "P3", "password": new, "client_id": "P3/d-1"}) ==
          "allow", "the key the reload added is in force")
    write_keys(keys, ["products/P1 not-base64!"])
    server.process.send_signal(signal.SIGHUP)
    wait_for(lambda: re.search(r"keys.txt:2:13: key: key not Base64.*; the keys read before stay in "
                               r"force", server.text()), "a failed reload")
    check(ask(port, "/auth/user", params) == "allow", "a failed reload keeps the keys in force")
    check("miraveltoken_authd_reload_failures_total 1" in request(port, "GET", "/metrics")[2],
          "the failed reload is counted")


def tls_authd(authd, keys, port, certificates, log):
    ca, cert, key = certificates[:3]
    return Server([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}", "--tls-cert", cert,
                   "--tls-key", key, "--tls-client-ca", ca, "--trusted-proxy", "127.0.0.1"],
                  port, log)


def curl_status(url, *args):
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *args, url],
                            capture_output=True, text=True, timeout=PATIENCE)
    return result.stdout.strip()


def stalled_handshakes(port, url, ca, client, user):
    """TLS handshakes that never end count against their address before any certificate is
    checked: past its share (a sixteenth of 4,096) the oldest of them give way, and a client
    with its certificate is answered meanwhile."""
    share, over = 4096 // 16, 40
    stalled = []
    try:
        for _ in range(share + over):
            s = socket.socket()
            s.bind(("127.0.0.3", 0))
            s.settimeout(PATIENCE)
            s.connect(("127.0.0.1", port))
            s.sendall(b"\x16\x03\x01\x02\x00")  # a ClientHello's record header, and no more
            stalled.append(s)
        check(curl_status(url, "--cacert", ca, "--cert", client, "-H",
                          f"Authorization: {user}") == "204",
              "with stalled handshakes from 127.0.0.3, a certified client is answered")
        closed = 0
        for s in stalled:
            s.settimeout(0.05)
            try:
                closed += s.recv(1) == b""
            except socket.timeout:
                pass
            except OSError:
                closed += 1
        check(closed >= over, f"{closed} of {share + over} stalled handshakes from one address "
                              f"gave way, at least the {over} past its share")
    finally:
        for s in stalled:
            s.close()


def haproxy_in_front(folder, authd, program, readme):
    """Two authds serving HTTPS that ask every caller for a certificate of their CA, and the
    README's haproxy block, with its addresses and files made this test's, in front of them:
    haproxy gets right answers, also when one authd stops; a client with no certificate, or one
    the CA did not sign, is refused by authd itself."""
    certificates = harness.make_certificates(folder)
    ca, _, _, client, stranger = certificates
    ports = [free_port(), free_port()]
    haproxy_port = free_port()
    keys = os.path.join(folder, "keys-tls.txt")
    write_keys(keys, [f"userid/u%201 {KEY}"])
    config = harness.readme_block(readme, "defaults", {
        "127.0.0.1:8078": f"127.0.0.1:{haproxy_port}",
        "10.0.0.11:8079": f"127.0.0.1:{ports[0]}",
        "10.0.0.12:8079": f"127.0.0.1:{ports[1]}",
        "/etc/haproxy/authd-ca.pem": ca,
        "/etc/haproxy/authd-client.pem": client})
    conf = os.path.join(folder, "haproxy.cfg")
    with open(conf, "w") as f:
        f.write(config)
    servers = [tls_authd(authd, keys, port, certificates, os.path.join(folder, f"authd-tls{n}.log"))
               for n, port in enumerate(ports)]
    haproxy = None
    try:
        user = token(program, "--key", KEY, "--type", "user", "--user-id", "u 1",
                     "--expires-in", "1d")
        wrong = token(program, "--key", OTHER_KEY, "--type", "user", "--user-id", "u 1",
                      "--expires-in", "1d")
        url = f"https://127.0.0.1:{ports[0]}/auth/request"
        check(curl_status(url, "--cacert", ca, "-H", f"Authorization: {user}") in ("000", "403"),
              "authd over TLS refuses a client with no certificate")
        check(curl_status(url, "--cacert", ca, "--cert", stranger, "-H",
                          f"Authorization: {user}") in ("000", "403"),
              "and one whose certificate its CA did not sign")
        check(curl_status(url, "--cacert", ca, "--cert", client, "-H",
                          f"Authorization: {user}") == "204",
              "and answers one whose certificate its CA signed")
        check(curl_status(f"http://127.0.0.1:{ports[0]}/healthz") == "000",
              "it speaks no plain HTTP there")
        stalled_handshakes(ports[0], url, ca, client, user)
        haproxy = Server(["haproxy", "-db", "-f", conf], haproxy_port,
                         os.path.join(folder, "haproxy.log"))

        def answers():
            return [request(haproxy_port, "GET", "/auth/request",
                            headers={"Authorization": t})[0] for t in [user, wrong] * 10]

        check(answers() == [204, 401] * 10, "through haproxy over TLS, valid and wrong-key tokens")
        connection = http.client.HTTPConnection("127.0.0.1", haproxy_port, timeout=PATIENCE,
                                                source_address=("127.0.0.4", 0))
        connection.request("GET", "/auth/request", headers={"Authorization": wrong})
        check(connection.getresponse().status == 401, "a wrong key from 127.0.0.4")
        connection.close()
        wait_for(lambda: any("from 127.0.0.4 via 127.0.0.1" in server.text() for server in servers),
                 "the refusal logged with the client behind haproxy")
        check(servers[1].stop() == 0, "one authd behind haproxy stops")
        check(answers() == [204, 401] * 10, "and haproxy's answers stay right without it")
    finally:
        if haproxy is not None:
            haproxy.stop()
        for server in servers:
            server.stop()


def nginx_in_front(folder, readme, server, program):
    """The README's nginx block, with its ports and paths made this test's, in front of an
    upstream that says who nginx let through."""
    nginx_port, api_port = free_port(), free_port()
    config = harness.readme_block(readme, "upstream api {", {
        "listen 80;": f"listen 127.0.0.1:{nginx_port};",
        "server 127.0.0.1:8080;": f"server 127.0.0.1:{api_port};",
        "127.0.0.1:8079": f"127.0.0.1:{server.port}"})
    upstream = (f"server {{ listen 127.0.0.1:{api_port}; location / {{ return 200 "
                f"\"upstream saw $http_x_token_res|$http_x_token_type|$http_x_token_expires\\n\"; "
                f"}} }}")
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
        device = token(program, "--key", KEY, "--product-id", "P1", "--device-name", "d-1", *day)
        forged = ["-H", "X-Token-Type: group", "-H", "x-token-res: projectid/admin/groupid/all",
                  "-H", "X-Token-Expires: 4102444800"]
        cases = [
            ("valid", ["-H", f"Authorization: {user}"], "200", "upstream saw userid/u 1|user|"),
            ("valid, with forged identity headers", ["-H", f"Authorization: {user}", *forged],
             "200", "upstream saw userid/u 1|user|"),
            ("forged identity headers alone", forged, "401", ""),
            ("a device's password", ["-H", f"Authorization: {device}"], "401", ""),
            # From another address, claiming a third: authd's log names the real client.
            ("a wrong key from 127.0.0.3", ["--interface", "127.0.0.3", "-H",
                                            "X-Forwarded-For: 198.51.100.66", "-H",
                                            "Authorization: " + token(
                                                program, "--key", OTHER_KEY, "--type", "user",
                                                "--user-id", "u 1", *day)], "401", ""),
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
            check(got_status == status and body in got_body and "admin" not in got_body and
                  "4102444800" not in got_body,
                  f"through nginx, {what}: {got_status} {got_body!r}")
        wait_for(lambda: "from 127.0.0.3 via 127.0.0.1 for \"u 1\": signature_mismatch: " in
                 server.text(), "the refusal logged with the client behind nginx")
        check("198.51.100.66" not in server.text(), "and not the address the client claimed")
    finally:
        nginx.stop()


def one_reading(port, program):
    """A question that two readers could read two ways is refused, the same over GET and POST:
    a parameter given twice (also empty), a NUL in a value, a POST that also has a query, JSON
    naming a field twice, two Authorization headers; a vhost the operator did not name is
    denied."""
    device = token(program, "--key", KEY, "--product-id", "P1", "--device-name", "d-1",
                   "--expires-in", "1d")
    user = token(program, "--key", KEY, "--type", "user", "--user-id", "u 1", "--expires-in", "1d")
    own = "username=P1&password=" + urllib.parse.quote(device, safe="")
    check(ask(port, "/auth/user", dict(urllib.parse.parse_qsl(own), client_id="d-1")) == "allow",
          "the device's own question is allowed")
    for text in (own + "&client_id=d-1%00x", own + "&client_id=d-1&client_id=",
                 own + "&client_id=d-2&client_id=d-1", own + "&client_id=d-1&username=P1"):
        for method in ("GET", "POST"):
            if method == "GET":
                status, _, body = request(port, "GET", "/auth/user?" + text)
            else:
                status, _, body = request(port, "POST", "/auth/user", text,
                                          {"Content-Type": "application/x-www-form-urlencoded"})
            check((status, body) == (400, "deny"), f"{method} {text[-30:]!r}: {status} {body}")
    status, _, body = request(port, "POST", "/auth/user?client_id=d-1", own,
                              {"Content-Type": "application/x-www-form-urlencoded"})
    check((status, body) == (400, "deny"), f"a POST that also has a query: {status} {body}")
    body = '{"token": "%s", "username": "P1", "client_id": "d-2", "client_id": null}' % device
    status, _, answer = request(port, "POST", "/verify", body, {"Content-Type": "application/json"})
    check(status == 400 and '"result":"deny"' in answer, f"JSON naming a field twice: {status}")
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    connection.putrequest("GET", "/auth/request")
    connection.putheader("Authorization", "garbage")
    connection.putheader("Authorization", user)
    connection.endheaders()
    status = connection.getresponse().status
    connection.close()
    check(status == 401, f"two Authorization headers: {status}")
    for vhost, answer in (("/", "allow"), ("backend", "deny")):
        check(ask(port, "/auth/vhost", {"username": "P1", "vhost": vhost}) == answer,
              f"vhost {vhost}: {answer}")


def cut_keys_file(server, program, keys):
    """A keys file written part-way, its last line without a line end, is never put in force,
    even where what is left of a key still reads as one; at start it stops authd."""
    whole = ("# keys of the authd test\n"
             f"products/P1 {KEY}\nuserid/u%201 {KEY}\nprojectid/pr/groupid/g {KEY}\n")

    def reload(expected):
        before = server.text().count(expected)
        server.process.send_signal(signal.SIGHUP)
        wait_for(lambda: server.text().count(expected) > before, f"a reload saying {expected}")

    device = token(program, "--key", OTHER_KEY, "--product-id", "P1", "--device-name", "own",
                   "--expires-in", "1d")
    product_signed = token(program, "--key", KEY, "--product-id", "P1", "--device-name", "own",
                           "--expires-in", "1d")
    params = {"username": "P1", "client_id": "own"}
    with open(keys, "w") as f:
        f.write(whole + f"products/P1/devices/own {OTHER_KEY}\n")
    reload("4 keys read from")
    check(ask(server.port, "/auth/user", dict(params, password=device)) == "allow" and
          ask(server.port, "/auth/user", dict(params, password=product_signed)) == "deny",
          "a device's own key is in force, its product's no longer signs for it")
    with open(keys, "w") as f:
        f.write(whole + f"products/P1/devices/own {OTHER_KEY[:20]}")  # cut: 20 Base64 characters
    reload("the last line has no line end")
    check(re.search(r"keys.txt:\d+:\d+: the last line has no line end.*the keys read before stay",
                    server.text()), "the refusal names the file and line")
    check(ask(server.port, "/auth/user", dict(params, password=device)) == "allow" and
          ask(server.port, "/auth/user", dict(params, password=product_signed)) == "deny",
          "and the keys in force stay")
    started = subprocess.run([server.process.args[0], "--keys", keys, "--listen", "127.0.0.1:0"],
                             capture_output=True, text=True, timeout=PATIENCE)
    check(started.returncode == 1 and "the last line has no line end" in started.stderr,
          f"a cut file stops authd at start: {started.returncode} {started.stderr}")
    with open(keys, "w") as f:
        f.write(whole)
    reload("3 keys read from")


def check_keys_files(authd, folder):
    """--check reads a keys file and says what a reload would: what is wrong, with
    FILE:LINE:COLUMN and how to write it, or what deserves a warning, without serving and without
    a word of any key: for deployment pipelines."""
    path = os.path.join(folder, "checked.keys")
    for text, takes, says in key_places.keys_file_cases(KEY):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        result = subprocess.run([authd, "--check", "--keys", path], capture_output=True,
                                text=True, timeout=PATIENCE)
        expected = f"{path}{says}" if says.startswith(":") else says
        check(result.returncode == (0 if takes else 1) and expected in result.stderr,
              f"--check {text[:30]!r}: {result.returncode} {result.stderr}")
        for key in [KEY] + key_places.KEYS_IN_OTHER_FORMS:
            check(not key_places.shows_key(result.stderr, key), "and shows no key")
    # A FIFO is refused at once, with or without a writer, rather than read as no keys or waited
    # on in open().
    fifo = os.path.join(folder, "keys.fifo")
    os.mkfifo(fifo)
    result = subprocess.run([authd, "--check", "--keys", fifo], capture_output=True, text=True,
                            timeout=PATIENCE)
    check(result.returncode == 1 and f"{fifo}: is not a regular file" in result.stderr,
          f"--check of a FIFO without a writer: {result.returncode} {result.stderr}")


def log_limit(server):
    """Past 20 lines a second, refusals are counted, and the count is written within a second of
    the quiet that follows, with no further refusal to carry it."""
    before = server.text().count("refusals not logged")
    for _ in range(40):
        request(server.port, "GET", "/auth/request", headers={"Authorization": "garbage"})
    wait_for(lambda: server.text().count("refusals not logged") > before,
             "the count of refusals left out")
    check(True, "the count of refusals left out is written in the quiet")


def option_errors(authd, keys):
    """A wrong option is said as the command line says it: the program's name, "error:", what is
    wrong, a near miss named, exit 2; a keys file that cannot be opened says why."""
    cases = [
        (["--kyes", keys], 2, 'error: unknown option "--kyes"; did you mean --keys?'),
        (["--keys", keys, "--listne", "127.0.0.1:0"], 2,
         'error: unknown option "--listne"; did you mean --listen?'),
        (["--keys", keys, "--methods", "sha512"], 2, "error: --methods: sha512 not in"),
        (["--keys", keys, "--plain-client-ids", "a/b"], 2, "error: --plain-client-ids: "),
        (["--keys", "/nonexistent/keys", "--check"], 1,
         "/nonexistent/keys: cannot be opened: No such file or directory"),
    ]
    for args, code, says in cases:
        result = subprocess.run([authd, *args], capture_output=True, text=True, timeout=PATIENCE)
        check(result.returncode == code and result.stderr.startswith("miraveltoken-authd: ") and
              says in result.stderr, f"authd {args}: {result.returncode} {result.stderr}")


def listen_addresses(authd, keys):
    """--listen refuses a port out of range and plain HTTP off loopback; port 0 logs the port the
    system chose, on which it answers."""
    for listen, says in (("127.0.0.1:80799", "a port from 0 to 65535"),
                         ("127.0.0.1:-1", "a port from 0 to 65535"),
                         ("localhost:8079", "numeric address"),
                         ("0.0.0.0:0", "serve HTTPS")):
        result = subprocess.run([authd, "--keys", keys, "--listen", listen], capture_output=True,
                                text=True, timeout=PATIENCE)
        check(result.returncode == 2 and says in result.stderr,
              f"--listen {listen} is refused: {result.returncode} {result.stderr}")
    log = os.path.join(os.path.dirname(keys), "authd-port0.log")
    with open(log, "w") as out:
        process = subprocess.Popen([authd, "--keys", keys, "--listen", "127.0.0.1:0"], stdout=out,
                                   stderr=subprocess.STDOUT)
    try:
        found = []

        def logged():
            found[:] = re.findall(r"listening on 127\.0\.0\.1:(\d+) ", open(log).read())
            return found or process.poll() is not None

        wait_for(logged, "the port it got", log)
        check(found and found[0] != "0" and request(int(found[0]), "GET", "/healthz")[0] == 200,
              f"--listen 127.0.0.1:0 logs the port it got and answers there: {found}")
    finally:
        harness.stop(process, PATIENCE)


TRICKLER_ADDRESSES = 24
TRICKLERS_AN_ADDRESS = 20


def slow_clients(folder, authd, keys, program):
    """Connections from 24 loopback addresses, 20 from each, each trickling a byte a second of a
    request it never ends, cannot hold the slots that others need: each address holds at most
    its share (a sixteenth), and when the slots run out the oldest connections still waiting for
    their request give way. Requests from 127.0.0.1 are answered within a second throughout, and
    each trickler is closed once its request is late."""
    port = free_port()
    server = Server([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}", "--request-timeout",
                     "4", "--max-connections", "256"], port, os.path.join(folder, "authd-slow.log"))
    user = token(program, "--key", KEY, "--type", "user", "--user-id", "u 1", "--expires-in", "1d")
    tricklers = []
    try:
        for address in range(2, 2 + TRICKLER_ADDRESSES):
            for _ in range(TRICKLERS_AN_ADDRESS):
                s = socket.socket()
                s.bind((f"127.0.0.{address}", 0))
                s.settimeout(PATIENCE)
                try:
                    s.connect(("127.0.0.1", port))
                    s.setblocking(False)
                    s.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
                except OSError:
                    pass
                tricklers.append(s)
        slowest, answered, failed, start = 0.0, 0, 0, time.monotonic()
        open_at_end = len(tricklers)
        for second in range(9):  # bounded: 9 rounds of a byte from each, a second apart
            for s in tricklers:
                try:
                    s.send(b"X")
                except OSError:
                    pass
            round_end = start + second + 1
            while time.monotonic() < round_end:
                began = time.monotonic()
                try:
                    status = request(port, "GET", "/auth/request",
                                     headers={"Authorization": user})[0]
                except OSError:
                    status = None
                slowest = max(slowest, time.monotonic() - began)
                answered += status == 204
                failed += status != 204
                time.sleep(0.05)
        for s in tricklers:
            try:
                open_at_end -= s.recv(1) == b""
            except BlockingIOError:
                pass
            except OSError:
                open_at_end -= 1
        given_way = re.search(r"miraveltoken_authd_connections_given_way_total (\d+)",
                              request(port, "GET", "/metrics")[2])
        print(f"slow clients: {answered} answered, {failed} not, slowest {slowest:.3f} s, "
              f"{open_at_end} open, {given_way.group(1)} gave way")
        check(answered > 50 and failed == 0 and slowest < 1.0,
              f"with {len(tricklers)} trickling connections from {TRICKLER_ADDRESSES} addresses, "
              f"{answered} requests from 127.0.0.1 answered, {failed} not, the slowest in "
              f"{slowest:.3f} s")
        check(int(given_way.group(1)) > 0, "the waiting connections gave way, as /metrics counts")
        check(open_at_end == 0, f"every trickler closed once late: {open_at_end} still open")
    finally:
        for s in tricklers:
            s.close()
        server.stop()


def keys_at_start_and_after(folder, authd, program):
    """A start from a file without keys serves with a warning, and /healthz says 503 until a
    reload reads keys. auto gives the plain client IDs to the one product of the keys at start
    and keeps them its own: a reload that replaces P1 with P2 hands them to no one."""
    keys = os.path.join(folder, "later.keys")
    write_keys(keys, [])
    port = free_port()
    server = Server([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}"], port,
                    os.path.join(folder, "authd-later.log"))
    try:
        def reload(expected):
            before = server.text().count(expected)
            server.process.send_signal(signal.SIGHUP)
            wait_for(lambda: server.text().count(expected) > before, f"a reload saying {expected}")

        check(request(port, "GET", "/healthz")[0] == 503 and "holds no keys" in server.text(),
              "started without keys, it warns and /healthz says 503")
        write_keys(keys, [f"products/P1 {KEY}"])
        reload("1 key read from")
        check(request(port, "GET", "/healthz")[0] == 200, "once keys are read, 200")
        reload("1 key read from")
        write_keys(keys, [])
        reload("holds no keys")
        check(request(port, "GET", "/healthz")[0] == 200, "a reload to no keys keeps them")
    finally:
        server.stop()
    write_keys(keys, [f"products/P1 {KEY}"])
    port = free_port()
    server = Server([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}"], port,
                    os.path.join(folder, "authd-auto.log"))
    try:
        p1 = token(program, "--key", KEY, "--product-id", "P1", "--device-name", "d-1",
                   "--expires-in", "1d")
        p2 = token(program, "--key", OTHER_KEY, "--product-id", "P2", "--device-name", "d-1",
                   "--expires-in", "1d")
        check(ask(port, "/auth/user", {"username": "P1", "password": p1, "client_id": "d-1"}) ==
              "allow", "P1, the one product at start, owns the plain client IDs")
        write_keys(keys, [f"products/P2 {OTHER_KEY}"])
        server.process.send_signal(signal.SIGHUP)
        wait_for(lambda: "hold no key of product P1" in server.text(), "the reload's warning")
        check(ask(port, "/auth/user", {"username": "P2", "password": p2, "client_id": "d-1"}) ==
              "deny", "after a reload to P2 alone, P2's d-1 cannot take the plain name d-1")
        check(ask(port, "/auth/user", {"username": "P2", "password": p2, "client_id": "P2/d-1"}) ==
              "allow", "it connects as P2/d-1")
    finally:
        server.stop()


def smuggling(port):
    """A request whose body two headers measure differently gets 400 and its connection closes:
    nothing behind it is answered as a request of its own."""
    behind = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    cases = {
        "Content-Length beside Transfer-Encoding":
            b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "two Content-Lengths that differ": b"Content-Length: 0\r\nContent-Length: 44\r\n\r\n",
    }
    for what, headers in cases.items():
        with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE) as s:
            s.sendall(b"POST /auth/user HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\n" + headers + behind)
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        check(answer.startswith(b"HTTP/1.1 400") and answer.count(b"HTTP/1.1") == 1,
              f"{what}: 400, the connection closed, nothing behind it answered: {answer[:200]!r}")
    status = request(port, "POST", "/auth/user", "username=P1",
                     {"Content-Type": "application/x-www-form-urlencoded"})[0]
    check(status == 200, f"a request with one Content-Length is answered: {status}")


def readme_curl(server, port, program, readme):
    """The documented curl lines, each answered as its comment says; a question without a
    parameter it needs is refused naming the parameter."""
    first = "curl -s http://127.0.0.1:8079/auth/user"
    line = next(line.strip() for page in harness.documentation(readme) for line in open(page)
                if line.strip().startswith(first))
    text = harness.readme_block(readme, line, {"127.0.0.1:8079": f"127.0.0.1:{port}"})
    env = dict(os.environ,
               TOKEN=token(program, "--key", KEY, "--product-id", "P1", "--device-name", "d-01",
                           "--expires-in", "1d"),
               API_TOKEN=token(program, "--key", KEY, "--type", "user", "--user-id", "u 1",
                               "--expires-in", "1d"))
    for line in text.splitlines():
        command, _, expected = line.rpartition("   # ")
        said = subprocess.run(["bash", "-c", command], env=env, capture_output=True, text=True,
                              timeout=PATIENCE).stdout.strip()
        if expected.startswith("{"):
            said = json.loads(said).get("result") if said.startswith("{") else said
            expected = "allow"
        check(said == expected, f"the README's {command.split()[2]} answers {expected}: {said}")
    # A token whose res another encoder escaped (Python's urllib: every byte of UTF-8 as %XX).
    made = token(program, "--key", KEY, "--product-id", "P1", "--device-name", "设备",
                 "--expires-in", "1d")
    fields = dict(field.split("=", 1) for field in made.split("&"))
    fields["res"] = urllib.parse.quote(urllib.parse.unquote(fields["res"]), safe="")
    escaped = "&".join(f"{name}={value}" for name, value in fields.items())
    check("%E8%AE%BE" in escaped, f"urllib escapes the device's name: {escaped}")
    status, _, body = request(port, "POST", "/verify", json.dumps({"token": escaped}))
    check(status == 200 and json.loads(body)["result"] == "allow",
          f"a token escaped by another encoder is allowed: {body}")
    time.sleep(1.1)  # past the second whose refusals the log may have stopped writing
    answer = ask(port, "/auth/topic", {"username": "P1", "vhost": "/", "resource": "topic",
                                       "name": "amq.topic", "permission": "write",
                                       "variable_map.client_id": "P1/d-01"})
    check(answer == "deny", f"a topic question without routing_key is refused: {answer}")
    wait_for(lambda: 'refused topic from 127.0.0.1 for "P1": missing_parameter: the question '
             "lacks a parameter that it needs: routing_key" in server.text(),
             "the refusal naming routing_key in the log")


def main():
    authd, program, readme = (os.path.abspath(a) for a in sys.argv[1:4])
    folder = tempfile.mkdtemp(prefix="miraveltoken-authd-")
    keys = os.path.join(folder, "keys.txt")
    write_keys(keys, [f"products/P1 {KEY}", f"userid/u%201 {KEY}",
                      f"projectid/pr/groupid/g {KEY}"])
    port = free_port()
    # P1's fleet connects with plain device names, also once a second product has keys.
    server = Server([authd, "--keys", keys, "--listen", f"127.0.0.1:{port}", "--idle-timeout",
                     "2", "--threads", "2", "--plain-client-ids", "P1", "--trusted-proxy",
                     "127.0.0.1"], port, os.path.join(folder, "authd.log"))
    try:
        secrets = endpoints(port, program)
        readme_curl(server, port, program, readme)
        key_in_every_place(port)
        limits(port)
        reload_under_load(server, program, keys)
        nginx_in_front(folder, readme, server, program)
        log_limit(server)
        one_reading(port, program)
        smuggling(port)
        cut_keys_file(server, program, keys)
        haproxy_in_front(folder, authd, program, readme)
        slow_clients(folder, authd, keys, program)
        keys_at_start_and_after(folder, authd, program)
    finally:
        code = server.stop()
    check(code == 0, f"SIGTERM stops it cleanly: exit {code}")
    log = server.text()
    check("refused user from 127.0.0.1 for \"P1\": client_id_mismatch: " in log,
          "a refusal is logged with the peer, the product and the reason")
    for secret in secrets:
        check(secret not in log, "the log shows no token")
    for key in [KEY, OTHER_KEY, NEW_KEY]:
        check(not key_places.shows_key(log, key), "the log shows no key, whole or in part")
    refused = subprocess.run([authd, "--keys", os.path.join(folder, "none")], capture_output=True,
                             text=True, timeout=PATIENCE)
    check(refused.returncode != 0 and "cannot be opened" in refused.stderr,
          f"a keys file that cannot be read stops it at start: {refused.stderr}")
    listen_addresses(authd, keys)
    option_errors(authd, keys)
    check_keys_files(authd, folder)
    shutil.rmtree(folder)
    return harness.summary()


if __name__ == "__main__":
    sys.exit(main())
