"""A WSGI application that lets a request through only with a valid user or group token.

The token comes in the Authorization header, as the platform's API calls carry it. Keys come from
a JSON file: {"users": {"<user_id>": "<key>"}, "groups": {"<project_id>": {"<group_id>": "<key>"}}}.
A refusal is 401 with the engine's code; a valid token passes the request on with its scope in
environ["miraveltoken.scope"].

    python3 api_gate.py keys.json [PORT]     # serves a greeting behind the gate on 127.0.0.1
"""

import json
import sys
from wsgiref.simple_server import make_server

import miraveltoken


def gate(application, keys):
    """Wraps a WSGI application: only requests with a valid user or group token reach it."""

    def lookup(scope):
        if scope["type"] == "user":
            return keys.get("users", {}).get(scope["user_id"])
        return keys.get("groups", {}).get(scope["project_id"], {}).get(scope["group_id"])

    def gated(environ, start_response):
        token = environ.get("HTTP_AUTHORIZATION", "")
        verdict = miraveltoken.verify(token, lookup, types=["user", "group"]) if token else None
        if verdict is None or not verdict.valid:
            code = verdict.verdict if verdict is not None else "missing_token"
            body = json.dumps({"error": code}).encode()
            start_response("401 Unauthorized", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
            return [body]
        environ["miraveltoken.scope"] = {"type": verdict.type, "user_id": verdict.user_id,
                                         "project_id": verdict.project_id, "group_id": verdict.group_id}
        return application(environ, start_response)

    return gated


def hello(environ, start_response):
    scope = environ["miraveltoken.scope"]
    who = scope["user_id"] if scope["type"] == "user" else f'{scope["project_id"]}/{scope["group_id"]}'
    body = f"hello, {scope['type']} {who}\n".encode()
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", str(len(body)))])
    return [body]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as file:
        keys = json.load(file)
    port = int(sys.argv[2]) if len(sys.argv) == 3 else 8080
    with make_server("127.0.0.1", port, gate(hello, keys)) as server:
        print(f"serving on http://127.0.0.1:{server.server_port}/", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
