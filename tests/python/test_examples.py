"""The examples as a user runs them: the WSGI gate on a loopback port, reached with urllib, and the
provisioning script writing a CSV whose every password verifies."""

import csv
import io
import json
import pathlib
import subprocess
import sys
import threading
import urllib.error
import urllib.request
from wsgiref.simple_server import WSGIRequestHandler, make_server

import pytest

import miraveltoken

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"
sys.path.insert(0, str(EXAMPLES))
import api_gate  # noqa: E402

KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
OTHER = "b3RoZXIta2V5LWJ5dGVzLWZvci1hLWdyb3VwISE="


class Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def gate_url():
    keys = {"users": {"42": KEY}, "groups": {"p1": {"g1": OTHER}}}
    server = make_server("127.0.0.1", 0, api_gate.gate(api_gate.hello, keys), handler_class=Quiet)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_port}/"
    server.shutdown()
    server.server_close()


def call(url, token):
    request = urllib.request.Request(url, headers={"Authorization": token} if token else {})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())["error"]


def test_the_gate_lets_valid_user_and_group_tokens_through_and_nothing_else(gate_url):
    user = miraveltoken.token("user", user_id="42", key=KEY, expires="2099-01-01")
    group = miraveltoken.token("group", project_id="p1", group_id="g1", key=OTHER, method="sha256", expires="2099-01-01")
    cases = [
        (user, 200, "hello, user 42\n"),
        (group, 200, "hello, group p1/g1\n"),
        (miraveltoken.token("user", user_id="42", key=KEY, et=1697990400), 401, "expired"),
        (miraveltoken.token("user", user_id="42", key=OTHER, expires="2099-01-01"), 401, "signature_mismatch"),
        (miraveltoken.token("user", user_id="7", key=KEY, expires="2099-01-01"), 401, "no_key"),
        (miraveltoken.token(product_id="p", device_name="d", key=KEY, expires="2099-01-01"), 401, "wrong_type"),
        (user + "&x=1", 401, "malformed"),
        (None, 401, "missing_token"),
    ]
    for token, status, body in cases:
        assert call(gate_url, token) == (status, body)


def test_provisioning_writes_a_csv_of_passwords_that_verify(tmp_path):
    key_file = tmp_path / "product.key"
    key_file.write_text(KEY + "\n")
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "provision.py"), "--product", "TQ5378xxxx", "--key-file", str(key_file),
         "--devices", "250", "--expires", "2030-01-01"],
        capture_output=True, text=True, check=True)
    rows = list(csv.DictReader(io.StringIO(run.stdout)))
    assert len(rows) == 250 and rows[0]["device_name"] == "device-001"
    for row in rows:
        assert (row["username"], row["client_id"]) == ("TQ5378xxxx", row["device_name"])
        verdict = miraveltoken.verify(row["password"], KEY, now=0, types=["mqtt"])
        assert verdict.valid and verdict.device_name == row["device_name"] and verdict.et == 1893427200

    refused = subprocess.run(
        [sys.executable, str(EXAMPLES / "provision.py"), "--product", "a/b", "--key-file", str(key_file), "--devices", "1",
         "--expires", "2030-01-01"],
        capture_output=True, text=True)
    assert refused.returncode != 0 and "identifier_has_slash" in refused.stderr and KEY not in refused.stderr


def test_the_documented_example_runs_as_shown(capsys):
    page = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "packages.md").read_text(encoding="utf-8")
    block = page.split("```python\n", 1)[1].split("```", 1)[0]
    exec(compile(block, "docs/packages.md", "exec"), {})
    printed = capsys.readouterr().out.splitlines()
    assert printed == ["accepted 42 1893427200", "identifier_has_slash product_id"]
