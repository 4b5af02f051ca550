"""The Python package against the shared vectors, Python's own hmac on random requests, the shared
table of problem codes, bad arguments, lookups, threads and keys as bytes."""

import base64
import datetime
import hashlib
import hmac
import os
import random
import re
import subprocess
import threading
import time
import urllib.parse
import warnings
import zoneinfo

import pytest

import miraveltoken

TYPES = ["mqtt", "user", "group"]
METHODS = ["md5", "sha1", "sha256"]
VERSIONS = {"mqtt": "2018-10-31", "user": "2020-05-29", "group": "2020-05-29"}
NAMES = ["product_id", "device_name", "user_id", "project_id", "group_id"]


def request_of(vector):
    request = {"type": TYPES[vector["type"]], "method": METHODS[vector["method"]], "et": vector["et"], "key": vector["key"]}
    for name in NAMES:
        camel = name.split("_")[0] + name.split("_")[1].capitalize()
        if vector.get(camel) is not None:
            request[name] = vector[camel]
    return request


def test_every_vector_is_made_read_and_accepted_until_it_expires(vectors):
    for vector in vectors:
        request = request_of(vector)
        assert miraveltoken.token(**request) == vector["token"]
        inspection = miraveltoken.inspect(vector["token"])
        assert (inspection.well_formed, inspection.type, inspection.et) == (True, request["type"], vector["et"])
        assert miraveltoken.verify(vector["token"], vector["key"], now=vector["et"]).valid
        expired = miraveltoken.verify(vector["token"], vector["key"], now=vector["et"] + 1)
        assert (expired.valid, expired.verdict, expired.problem.code) == (False, "expired", "expired")
    assert miraveltoken.tokens([request_of(v) for v in vectors], threads=3) == [v["token"] for v in vectors]


def oracle(type_, method, et, identifiers, key):
    """A token written with the standard library alone."""
    heads = {"mqtt": ("products/", "/devices/"), "user": ("userid/", ""), "group": ("projectid/", "/groupid/")}
    head, middle = heads[type_]
    res = head + identifiers[0] + (middle + identifiers[1] if middle else "")
    to_sign = f"{et}\n{method}\n{res}\n{VERSIONS[type_]}"
    digest = hmac.new(base64.b64decode(key), to_sign.encode(), getattr(hashlib, method)).digest()
    sign = base64.b64encode(digest).decode()
    escape = lambda text: "".join("%{:02X}".format(ord(c)) if c in "+ /%#&=" else c for c in text)
    return f"version={VERSIONS[type_]}&res={escape(res)}&et={et}&method={method}&sign={escape(sign)}"


def test_tokens_match_pythons_hmac_on_random_requests():
    rng = random.Random(20261216)
    alphabet = "abcXYZ019-_.:+ #&=%é设备"
    requests, expected = [], []
    for _ in range(2000):
        type_ = rng.choice(TYPES)
        method = rng.choice(METHODS)
        et = rng.randrange(2**32)
        key = base64.b64encode(rng.randbytes(rng.randrange(1, 61))).decode()
        identifiers = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 12))).strip() or "x" for _ in range(2)]
        names = {"mqtt": ["product_id", "device_name"], "user": ["user_id"], "group": ["project_id", "group_id"]}[type_]
        request = dict(type=type_, method=method, et=et, key=key, **dict(zip(names, identifiers)))
        requests.append(request)
        expected.append(oracle(type_, method, et, identifiers, key))
        assert miraveltoken.token(**request) == expected[-1]
    assert miraveltoken.tokens(requests, threads=2) == expected


def escaped_by_urllib(token, safe, rng):
    """The token with its res and sign escaped as urllib.parse.quote escapes them, some escapes in
    small letters, as other encoders write them."""
    fields = dict(field.split("=", 1) for field in token.split("&"))
    for name in ("res", "sign"):
        value = urllib.parse.quote(urllib.parse.unquote(fields[name]), safe=safe)
        fields[name] = re.sub(r"%[0-9A-F]{2}",
                              lambda m: m.group(0).lower() if rng.random() < 0.3 else m.group(0),
                              value)
    return "&".join(f"{name}={value}" for name, value in fields.items())


def test_tokens_escaped_by_another_encoder_verify():
    rng = random.Random(20261218)
    alphabet = "abcXYZ019-_.:+ #&=%é设备ü"
    for _ in range(500):
        type_, method, et = rng.choice(TYPES), rng.choice(METHODS), rng.randrange(2**32)
        key = base64.b64encode(rng.randbytes(rng.randrange(1, 61))).decode()
        identifiers = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 12))).strip() or "x" for _ in range(2)]
        token = escaped_by_urllib(oracle(type_, method, et, identifiers, key), rng.choice(["", "/"]), rng)
        verified = miraveltoken.verify(token, key, now=et)
        assert verified.valid, (token, verified.problem)
    # What decodes to a value the rules refuse stays refused, however it is escaped: a lone byte
    # of a UTF-8 sequence, a control character, a broken escape, a "+".
    key = base64.b64encode(b"k" * 16).decode()
    for name, code in ((b"d\xe8", "identifier_not_text"), (b"d\n1", "identifier_not_text"),
                       (b"d%G1", "broken_escape"), (b"d+1", "plus_in_field")):
        res = b"products/P1/devices/" + name
        signed = b"1697990400\nmd5\n" + res + b"\n2018-10-31"
        sign = base64.b64encode(hmac.new(base64.b64decode(key), signed, hashlib.md5).digest()).decode()
        escaped = urllib.parse.quote(res, safe="/%+")
        token = f"version=2018-10-31&res={escaped}&et=1697990400&method=md5&sign={urllib.parse.quote(sign, safe='')}"
        verified = miraveltoken.verify(token, key, now=0)
        assert (verified.verdict, verified.problem.code) == ("malformed", code), token
        if code == "identifier_not_text":  # the byte that is not text is shown as an escape
            assert "\\x" in verified.problem.message and "\ufffd" not in verified.problem.message


def test_every_code_of_the_shared_table(problem_cases):
    for case in problem_cases["tokens"]:
        inspection = miraveltoken.inspect(case["token"])
        first = inspection.problems[0]
        token = case["token"].encode()
        assert (inspection.readable, first.code, first.field) == (case["readable"], case["code"], case["field"])
        assert token[first.offset : first.offset + first.length].decode() == case["at"]
        verified = miraveltoken.verify(case["token"], problem_cases["key"])
        assert (verified.verdict, verified.problem.code) == ("malformed", case["code"])
    for case in problem_cases["escaped_otherwise"]:
        inspection = miraveltoken.inspect(case["token"])
        assert not inspection.problems
        assert miraveltoken.verify(case["token"], problem_cases["key"], now=1697990400).valid
    for case in problem_cases["requests"]:
        with pytest.raises(miraveltoken.TokenError) as refused:
            miraveltoken.token(**case["request"])
        assert (refused.value.code, refused.value.field) == (case["code"], case["field"])
    for case in [c for c in problem_cases["expiries"] if c["form"] == "date"]:
        with pytest.raises(miraveltoken.TokenError) as refused:
            miraveltoken.token(product_id="p", device_name="d", key=problem_cases["key"], expires=case["text"])
        assert (refused.value.code, refused.value.field) == (case["code"], "expires")
    for case in problem_cases["verdicts"]:
        options = case["options"]
        verified = miraveltoken.verify(problem_cases["base_token"], lambda scope: case["key"], **options)
        assert verified.verdict == case["code"]
        assert (verified.problem.field if verified.problem else "") == case["field"]
    assert "signature_mismatch" in miraveltoken.PROBLEM_CODES


KEY = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE="
DEVICE = dict(product_id="TQ5378xxxx", device_name="xxx-0001", key=KEY)
SIGNABLE = dict(DEVICE, et=1893427200)


@pytest.mark.parametrize(
    "call, code, field",
    [
        (lambda: miraveltoken.token(**{**DEVICE, "product_id": 42}), "not_a_string", "product_id"),
        (lambda: miraveltoken.token(**{**DEVICE, "device_name": b"d"}), "not_a_string", "device_name"),
        (lambda: miraveltoken.token(**{**DEVICE, "device_name": "lone \ud800"}), "identifier_not_text", "device_name"),
        (lambda: miraveltoken.token(**{**DEVICE, "key": 7}), "not_a_string", "key"),
        (lambda: miraveltoken.token(**{**DEVICE, "key": "\ud800"}), "key_not_base64", "key"),
        (lambda: miraveltoken.token(**{**DEVICE, "key": None}), "empty_key", "key"),
        (lambda: miraveltoken.token(**{**DEVICE, "et": 1.5}), "not_seconds", "et"),
        (lambda: miraveltoken.token(**{**DEVICE, "et": True}), "not_seconds", "et"),
        (lambda: miraveltoken.token(**{**DEVICE, "et": 2**32}), "not_seconds", "et"),
        (lambda: miraveltoken.token(**{**DEVICE, "et": 1, "expires": "2030-01-01"}), "expiry_twice", "et"),
        (lambda: miraveltoken.token(**{**DEVICE, "expires": datetime.datetime(2030, 1, 1)}), "not_a_date", "expires"),
        (lambda: miraveltoken.token(**{**DEVICE, "type": "device"}), "unknown_type", "type"),
        (lambda: miraveltoken.token(**{**DEVICE, "method": "sha512"}), "unknown_method", "method"),
        (lambda: miraveltoken.tokens([SIGNABLE, "x"]), "not_a_request", "requests"),
        (lambda: miraveltoken.tokens([SIGNABLE, {**SIGNABLE, "colour": 1}]), "unknown_name", "request"),
        (lambda: miraveltoken.tokens([DEVICE], threads=0), "not_a_count", "threads"),
        (lambda: miraveltoken.inspect(None), "not_a_string", "token"),
        (lambda: miraveltoken.verify("x", KEY, now=1.0), "not_whole_seconds", "now"),
        (lambda: miraveltoken.verify("x", KEY, types="mqtt"), "not_a_list", "types"),
        (lambda: miraveltoken.verify("x", KEY, methods=["sha512"]), "unknown_name", "methods"),
        (lambda: miraveltoken.verify(miraveltoken.token(**SIGNABLE), lambda scope: 42), "lookup_failed", "key_or_lookup"),
    ],
)
def test_bad_arguments_are_token_errors_that_never_show_a_key(call, code, field):
    with pytest.raises(miraveltoken.TokenError) as refused:
        call()
    assert isinstance(refused.value, ValueError)
    assert (refused.value.code, refused.value.field) == (code, field)
    assert KEY not in str(refused.value)


def test_a_key_in_the_wrong_place_is_never_shown():
    with pytest.raises(miraveltoken.TokenError) as refused:
        miraveltoken.token(**{**SIGNABLE, "device_name": KEY})
    assert refused.value.code == "identifier_is_key" and KEY not in str(refused.value)
    # A token whose device name holds the key: the problem quotes the name, never the key.
    bad = miraveltoken.token(**SIGNABLE).replace("xxx-0001", "a%0A" + KEY)
    verified = miraveltoken.verify(bad, KEY)
    assert verified.verdict == "malformed" and KEY not in verified.problem.message
    # A token signed right whose device name is the key text itself, which no writer of the
    # engine makes: it shows the key to anyone, and is never accepted.
    shown = oracle("mqtt", "md5", 1893427200, ["TQ5378xxxx", KEY], KEY)
    verified = miraveltoken.verify(shown, KEY, now=0)
    assert (verified.valid, verified.verdict) == (False, "signature_mismatch") and KEY not in verified.problem.message


def test_a_lookup_is_asked_for_the_scope_and_what_it_raises_reaches_the_caller():
    token = miraveltoken.token(**DEVICE, et=1893427200)
    asked = []
    assert miraveltoken.verify(token, lambda scope: asked.append(scope) or KEY, now=0).valid
    assert asked == [{"type": "mqtt", "product_id": "TQ5378xxxx", "device_name": "xxx-0001", "user_id": None, "project_id": None, "group_id": None}]
    assert miraveltoken.verify(token, lambda scope: None, now=0).verdict == "no_key"

    class StoreDown(Exception):
        pass

    def failing(scope):
        raise StoreDown("the key store is down")

    with pytest.raises(StoreDown):
        miraveltoken.verify(token, failing, now=0)


def test_keys_as_bytes_sign_as_their_base64():
    raw = base64.b64decode(KEY)
    for key in (raw, bytearray(raw), memoryview(raw)):
        assert miraveltoken.token(**{**DEVICE, "key": key, "et": 5}) == miraveltoken.token(**DEVICE, et=5)
        assert miraveltoken.verify(miraveltoken.token(**DEVICE, et=5), key, now=0).valid
    with pytest.raises(miraveltoken.TokenError) as refused:
        miraveltoken.token(**{**SIGNABLE, "key": bytes(61)})
    assert refused.value.code == "key_too_long"


def test_an_expiry_date_is_midnight_utc8_that_day():
    # Oracle: Python's datetime at 00:00 UTC+8.
    midnight = datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
    for expires in (datetime.date(2030, 1, 1), "2030-01-01", " 2030-01-01\n"):
        assert miraveltoken.token(**DEVICE, expires=expires) == miraveltoken.token(**DEVICE, et=int(midnight.timestamp()))


# Time zones on both sides of the date line, and with offsets of half and quarter hours.
ZONES = ["Pacific/Kiritimati", "Pacific/Pago_Pago", "Pacific/Honolulu", "America/St_Johns", "UTC",
         "Asia/Kathmandu", "Asia/Shanghai"]


def default_expiry(now, zone):
    """Oracle: 00:00 UTC+8 of the zone's calendar date 365 days after now, by zoneinfo."""
    date = datetime.datetime.fromtimestamp(now + 365 * 86400, zoneinfo.ZoneInfo(zone)).date()
    utc8 = datetime.timezone(datetime.timedelta(hours=8))
    return int(datetime.datetime(date.year, date.month, date.day, tzinfo=utc8).timestamp())


def test_the_default_expiry_is_the_local_date_a_year_ahead_in_every_front_end(monkeypatch):
    """The package and the command line (MIRAVELTOKEN_PROGRAM, where it is given) start from the
    same date, the local one, in every zone."""
    program = os.environ.get("MIRAVELTOKEN_PROGRAM")
    made = {}
    try:
        for zone in ZONES:
            monkeypatch.setenv("TZ", zone)
            time.tzset()
            for _ in range(3):  # again, should a date change between the readings
                before = int(time.time())
                made_here = [miraveltoken.token(**DEVICE)]
                if program:
                    made_here.append(subprocess.run(
                        [program, "compute", "--product-id", "p", "--device-name", "d", "--key",
                         KEY], capture_output=True, text=True, env=dict(os.environ, TZ=zone),
                        timeout=60).stdout)
                if default_expiry(before, zone) == default_expiry(int(time.time()), zone):
                    break
            ets = [int(re.search(r"&et=(\d+)&", text).group(1)) for text in made_here]
            assert ets == [default_expiry(before, zone)] * len(ets), zone
            made[zone] = ets[0]
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()
    # Across the date line the local dates are a day or two apart.
    assert made["Pacific/Kiritimati"] - made["Pacific/Pago_Pago"] in (86400, 2 * 86400)


def test_threads_sign_at_once_with_the_same_results():
    requests = [dict(DEVICE, device_name=f"d-{i}", et=i) for i in range(400)]
    expected = [miraveltoken.token(**request) for request in requests]
    results = {}

    def sign(worker):
        results[worker] = [miraveltoken.token(**request) for request in requests]

    workers = [threading.Thread(target=sign, args=(i,)) for i in range(4)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert all(result == expected for result in results.values())
    assert miraveltoken.tokens(requests, threads=4) == expected


def test_help_reads_well():
    assert "TokenError" in miraveltoken.__doc__
    for function in (miraveltoken.token, miraveltoken.tokens, miraveltoken.inspect, miraveltoken.verify):
        assert function.__doc__ and len(function.__doc__) > 80


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize(
    "signing_refused, unreadable, first",
    [(2500, 2900, (2500, "identifier_has_slash")), (2900, 2500, (2500, "not_a_request")), (1100, None, (1100, "identifier_has_slash"))],
)
def test_a_long_batch_raises_its_first_refusal_in_order(threads, signing_refused, unreadable, first):
    requests = [dict(SIGNABLE, device_name=f"d-{i}") for i in range(3000)]
    requests[signing_refused]["device_name"] = "a/b"  # refused when it is signed
    if unreadable is not None:
        requests[unreadable] = "not a request"  # refused when it is read
    with pytest.raises(miraveltoken.TokenError) as refused:
        miraveltoken.tokens(requests, threads=threads)
    index, code = first
    assert refused.value.code == code and str(refused.value).startswith(f"requests[{index}]: ")
    # The same batch made right signs as one call at a time does.
    requests[signing_refused]["device_name"] = "fixed"
    if unreadable is not None:
        requests[unreadable] = dict(SIGNABLE, device_name="fixed")
    assert miraveltoken.tokens(requests, threads=threads) == [miraveltoken.token(**request) for request in requests]


def default_expiry_now():
    """Midnight at UTC+8 of the date a year ahead there, worked out here by the calendar."""
    zone = datetime.timezone(datetime.timedelta(hours=8))
    today = datetime.datetime.now(zone).date()
    ahead = today.replace(year=today.year + 1) if (today.month, today.day) != (2, 29) else today.replace(year=today.year + 1, day=28)
    return int(datetime.datetime.combine(ahead, datetime.time(), zone).timestamp())


def test_the_packages_answer_alike(problem_cases):
    cases = problem_cases["packages"]
    for case in cases["calls"]:
        if "code" in case:
            with pytest.raises(miraveltoken.TokenError) as refused:
                miraveltoken.token(**case["request"])
            assert (refused.value.code, refused.value.field) == (case["code"], case["field"]), case
            assert str(refused.value).startswith(case["field"]), str(refused.value)
        else:
            made = miraveltoken.token(**case["request"])
            expected = case["et"] if "et" in case else default_expiry_now()
            assert f"&et={expected}&" in made, (case, made)
    for case in cases["verify_calls"]:
        with pytest.raises(miraveltoken.TokenError) as refused:
            miraveltoken.verify(case["token"], case["key"])
        assert (refused.value.code, refused.value.field) == (case["code"], case["field"]), case


def test_no_key_in_anything_a_package_says(problem_cases):
    cases = problem_cases["packages"]
    key = cases["key"]
    shown = [key, key.rstrip("="), key[4:24]]

    def said(call):
        try:
            return repr(call())
        except miraveltoken.TokenError as error:
            return f"{error} {error.args!r} {error.code} {error.field}"

    texts = [said(lambda request=request: miraveltoken.token(**request)) for request in cases["key_requests"]]
    texts += [said(lambda case=case: miraveltoken.verify(case["token"], case["key"])) for case in cases["key_verifications"]]
    texts += [said(lambda case=case: miraveltoken.verify(case["key"], case["token"])) for case in cases["key_verifications"]]
    # Without a key to compare with, a key is known by its shape: given whole as the token.
    texts.append(said(lambda: miraveltoken.inspect(key)))
    for text in texts:
        assert not any(part in text for part in shown), text
    short = cases["short_key"]
    for request in cases["short_key_requests"]:
        text = said(lambda request=request: miraveltoken.token(**request))
        assert short not in text, text


def test_warnings_reach_the_caller_as_python_warnings(problem_cases):
    for case in problem_cases["packages"]["warnings"]:
        request = dict(case["request"])
        if case.get("key_as_bytes"):
            request["key"] = request["key"].encode()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            miraveltoken.token(**request)
            miraveltoken.tokens([request, request], threads=2)
        codes = [w.message.code for w in caught if issubclass(w.category, miraveltoken.TokenWarning)]
        assert codes == case["codes"] * 2, (case, codes)
        assert all(w.filename == __file__ for w in caught), "a warning names the caller's line"
    with warnings.catch_warnings():
        warnings.simplefilter("error", miraveltoken.TokenWarning)
        with pytest.raises(miraveltoken.TokenWarning):
            miraveltoken.token(**problem_cases["packages"]["warnings"][1]["request"])
