// The npm package as a user gets it: the tarball installed into an empty folder and imported by
// name, checked against the shared token vectors (made by Python's hmac), every refusal, and
// inspect and verify on good, tampered and expired tokens.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

const vectors = JSON.parse(readFileSync(process.env.MIRAVEL_TOKEN_VECTORS, "utf8"));
const problemCases = JSON.parse(readFileSync(new URL("../common/problem_cases.json", import.meta.url), "utf8"));
const placeholderKey = vectors[0].key;

let engine;
let TokenError;
let folder;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), "miraveltoken-package-"));
  writeFileSync(join(folder, "package.json"), JSON.stringify({ name: "user", private: true, type: "module" }));
  execFileSync("npm", ["install", "--offline", "--no-audit", "--no-fund", "--silent", process.env.MIRAVEL_PACKAGE_TARBALL], {
    cwd: folder,
    stdio: "inherit",
  });
  const entry = createRequire(join(folder, "index.js")).resolve("miraveltoken");
  const miraveltoken = await import(pathToFileURL(entry));
  TokenError = miraveltoken.TokenError;
  engine = await miraveltoken.createTokenEngine();
});

after(() => rmSync(folder, { recursive: true, force: true }));

const requestOf = (vector) => ({
  type: engine.types[vector.type].name,
  method: engine.methods[vector.method],
  et: vector.et,
  productId: vector.productId ?? undefined,
  deviceName: vector.deviceName ?? undefined,
  userId: vector.userId ?? undefined,
  projectId: vector.projectId ?? undefined,
  groupId: vector.groupId ?? undefined,
  key: vector.key,
});

const fieldOf = (token, name) => new URLSearchParams(token.replaceAll("+", "%2B")).get(name);

describe("token", () => {
  test("makes every vector's token, with its parts", () => {
    for (const vector of vectors) {
      const parts = engine.token(requestOf(vector));
      assert.equal(parts.token, vector.token);
      assert.equal(parts.et, vector.et);
      assert.equal(parts.sign, fieldOf(vector.token, "sign"));
      assert.equal(parts.res, fieldOf(vector.token, "res"));
      assert.equal(parts.version, fieldOf(vector.token, "version"));
      assert.equal(parts.stringToSign, [vector.et, engine.methods[vector.method], parts.res, parts.version].join("\n"));
    }
  });

  test("refuses each bad input, naming the field, never with the key in the message", () => {
    const mqtt = { productId: "TQ5378xxxx", deviceName: "xxx-0001", key: placeholderKey, et: 1697990400 };
    const cases = [
      [{ ...mqtt, productId: "" }, "productId", "empty_identifier"],
      [{ ...mqtt, deviceName: "  " }, "deviceName", "empty_identifier"],
      [{ ...mqtt, deviceName: "a/b" }, "deviceName", "identifier_has_slash"],
      [{ ...mqtt, deviceName: "a\u0001b" }, "deviceName", "identifier_not_text"],
      [{ ...mqtt, deviceName: "lone \ud800 surrogate" }, "deviceName", "identifier_not_text"],
      [{ ...mqtt, deviceName: "a\u0000b" }, "deviceName", "identifier_not_text"],
      [{ ...mqtt, deviceName: placeholderKey }, "deviceName", "identifier_is_key"],
      [{ ...mqtt, deviceName: "x".repeat(600) }, "deviceName", "string_to_sign_too_long"],
      [{ ...mqtt, key: "" }, "key", "empty_key"],
      [{ ...mqtt, key: "not base64!" }, "key", "key_not_base64"],
      [{ ...mqtt, key: "QUJD".repeat(21) }, "key", "key_too_long"],
      [{ ...mqtt, type: "device" }, "type", "unknown_type"],
      [{ ...mqtt, method: "sha512" }, "method", "unknown_method"],
      [{ ...mqtt, type: "user" }, "userId", "empty_identifier"],
      [{ ...mqtt, type: "group", projectId: "p" }, "groupId", "empty_identifier"],
      [{ ...mqtt, et: 1.5 }, "et", "not_seconds"],
      [{ ...mqtt, et: -1 }, "et", "not_seconds"],
      [{ ...mqtt, et: 2 ** 32 }, "et", "not_seconds"],
    ];
    // The same refusals from a signer: of its key as it is made, of the rest as it signs.
    const signer = engine.signer(placeholderKey);
    for (const [request, field, status] of cases) {
      const bySigner = field === "key" ? () => engine.signer(request.key) : () => signer.token(request);
      for (const make of [() => engine.token(request), bySigner]) {
        assert.throws(
          make,
          (error) => {
            assert.ok(error instanceof TokenError, `${field}: ${error}`);
            assert.equal(error.field, field);
            assert.equal(error.code, status);
            assert.ok(!error.message.includes(placeholderKey), error.message);
            return true;
          },
          `${field} ${status}`,
        );
      }
    }
  });

  test("every length of string to sign is signed as Node's own HMAC signs it", () => {
    // Across every block boundary of each digest, with the key as text and prepared once.
    const keyBytes = Buffer.from(placeholderKey, "base64");
    const signer = engine.signer(placeholderKey);
    for (const method of engine.methods) {
      for (let length = 1; ; ++length) {
        const request = { productId: "p", deviceName: "d".repeat(length), key: placeholderKey, method, et: 1893427200 };
        const parts = engine.preview(request);
        if (parts.error) {
          assert.equal(parts.error.code, "string_to_sign_too_long");
          break;
        }
        const expected = createHmac(method, keyBytes).update(parts.stringToSign).digest("base64");
        assert.equal(parts.sign, expected, `${method}, ${parts.stringToSign.length} bytes`);
        assert.equal(signer.token(request).sign, expected, `${method}, ${parts.stringToSign.length} bytes, signer`);
      }
    }
    signer.dispose();
  });

  test("a signer makes every vector's token with its key prepared once, and none once disposed", () => {
    for (const vector of vectors) {
      const request = requestOf(vector);
      for (const key of [vector.key, new Uint8Array(Buffer.from(vector.key, "base64"))]) {
        const signer = engine.signer(key);
        assert.deepEqual(signer.token({ ...request, key: "not read" }), engine.token(request));
        signer.dispose();
        assert.throws(() => signer.token(request), (error) => error instanceof TokenError && error.code === "empty_key");
        signer.dispose();
      }
    }
  });

  test("preview shows res and the string to sign before a key is typed", () => {
    const preview = engine.preview({ type: "user", userId: "42", et: 1697990400 });
    assert.equal(preview.error.field, "key");
    assert.equal(preview.res, "userid/42");
    assert.equal(preview.stringToSign, "1697990400\nmd5\nuserid/42\n2020-05-29");
    assert.equal(preview.token, undefined);
    assert.deepEqual(Object.keys(engine.preview({ type: "user", userId: "", et: 1 })), ["error"]);
  });
});

describe("inspect and verify", () => {
  test("read every vector's fields and expiry, and accept it under its key until it expires", () => {
    for (const vector of vectors) {
      const report = engine.inspect(` ${vector.token}\n`, { now: vector.et });
      assert.equal(report.token, vector.token);
      assert.equal(report.schema, 1);
      assert.equal(report.type, engine.types[vector.type].name);
      assert.equal(report.method, engine.methods[vector.method]);
      assert.equal(report.res, fieldOf(vector.token, "res"));
      assert.equal(report.et, vector.et);
      assert.equal(report.expiry.secondsLeft, 0);
      assert.equal(report.expiry.expired, false);
      assert.deepEqual([report.readable, report.wellFormed, report.problems], [true, true, []]);

      const valid = engine.verify(vector.token, vector.key, { now: vector.et });
      assert.deepEqual([valid.valid, valid.signatureMatches, valid.verdict], [true, true, "accepted"]);
      const expired = engine.verify(vector.token, vector.key, { now: vector.et + 1 });
      assert.deepEqual([expired.valid, expired.signatureMatches, expired.verdict], [false, true, "expired"]);
      assert.equal(expired.expiry.expired, true);
      const ignored = engine.verify(vector.token, vector.key, { now: vector.et + 1, ignoreExpiry: true });
      assert.equal(ignored.valid, true);
    }
  });

  test("expiry is read at UTC and UTC+8", () => {
    const report = engine.inspect(vectors[0].token, { now: 0 });
    assert.deepEqual(report.expiry, {
      utc: "2023-10-22T16:00:00Z",
      utcPlus8: "2023-10-23T00:00:00+08:00",
      expired: false,
      secondsLeft: 1697990400,
    });
  });

  test("a tampered token is refused for what was changed", () => {
    const { token, key, et } = vectors[2];
    const sign = fieldOf(token, "sign");
    const otherSign = token.replace(encodeURIComponent(sign), encodeURIComponent(sign.replace(/^./, (c) => (c === "A" ? "B" : "A"))));
    const mismatch = engine.verify(otherSign, key, { now: et });
    assert.deepEqual([mismatch.valid, mismatch.signatureMatches, mismatch.verdict], [false, false, "signature_mismatch"]);

    const otherDevice = token.replace("xxx-0001", "xxx-0002");
    assert.equal(engine.verify(otherDevice, key, { now: et }).verdict, "signature_mismatch");
    const later = token.replace("et=1697990400", "et=1697990401");
    assert.equal(engine.verify(later, key, { now: et }).verdict, "signature_mismatch");
    const otherKey = engine.verify(token, vectors.at(-1).key, { now: et });
    assert.equal(otherKey.verdict, "signature_mismatch");

    // Not as this system writes it: reported, and never valid whatever the signature.
    const extra = engine.verify(`${token}&x=1`, key, { now: et });
    assert.deepEqual([extra.valid, extra.signatureMatches, extra.verdict, extra.wellFormed], [false, null, "malformed", false]);
    assert.ok(extra.problems.length > 0);
  });

  test("what cannot be read has null fields and says why", () => {
    for (const text of ["", "password: " + vectors[0].token, "hello", "version=2018-10-31"]) {
      const report = engine.inspect(text);
      assert.equal(report.readable, false, text);
      assert.equal(report.wellFormed, false);
      for (const name of ["type", "version", "res", "et", "expiry", "method", "sign"]) {
        assert.equal(report[name], null, `${name} of ${text}`);
      }
      assert.ok(report.problems.length > 0, text);
    }
    assert.match(engine.inspect("password: " + vectors[0].token).problems[0], /version=/);
  });

  test("verify asks a lookup for the token's scope, and keeps to the types and methods given", () => {
    for (const vector of vectors) {
      const asked = [];
      const lookup = (scope) => {
        asked.push(scope);
        return vector.key;
      };
      const report = engine.verify(vector.token, lookup, { now: vector.et });
      assert.equal(report.verdict, "accepted");
      const type = engine.types[vector.type];
      const expected = { type: type.name };
      for (const field of type.fields) {
        expected[field] = vector[field];
      }
      assert.deepEqual(asked, [expected]);
      const inspected = engine.inspect(vector.token, { now: vector.et });
      for (const field of type.fields) {
        assert.equal(inspected[field], vector[field]);
      }
      const otherType = engine.types.find((candidate) => candidate !== type).name;
      const otherMethod = engine.methods.find((method) => method !== engine.methods[vector.method]);
      const verdicts = [
        [() => engine.verify(vector.token, () => null, { now: vector.et }), "no_key"],
        [() => engine.verify(vector.token, lookup, { now: vector.et, types: [otherType] }), "wrong_type"],
        [() => engine.verify(vector.token, lookup, { now: vector.et, methods: [otherMethod] }), "method_not_allowed"],
        [() => engine.verify(vector.token, lookup, { now: vector.et, types: [type.name], methods: [engine.methods[vector.method]] }), "accepted"],
      ];
      for (const [call, verdict] of verdicts) {
        assert.equal(call().verdict, verdict, `${vector.token}: ${verdict}`);
      }
    }
    // A lookup is asked nothing about a token that is not well-formed, and what it throws
    // reaches the caller, with nothing accepted.
    let asked = 0;
    const report = engine.verify(`${vectors[0].token}&x=1`, () => ++asked && vectors[0].key, { now: vectors[0].et });
    assert.equal(report.verdict, "malformed");
    assert.equal(asked, 0);
    const failure = new Error("the key store is down");
    assert.throws(() => engine.verify(vectors[0].token, () => { throw failure; }), (error) => error === failure);
    for (const [options, field, status] of [
      [{ types: ["device"] }, "types", "unknown_name"],
      [{ methods: "md5" }, "methods", "not_a_list"],
    ]) {
      assert.throws(() => engine.verify(vectors[0].token, vectors[0].key, options), (error) => error instanceof TokenError && error.field === field && error.code === status);
    }
  });

  test("a key may be its bytes, for token and verify alike", () => {
    for (const vector of vectors) {
      const bytes = new Uint8Array(Buffer.from(vector.key, "base64"));
      assert.equal(engine.token({ ...requestOf(vector), key: bytes }).token, vector.token);
      assert.equal(engine.verify(vector.token, bytes, { now: vector.et }).verdict, "accepted");
      assert.equal(engine.verify(vector.token, () => bytes, { now: vector.et }).verdict, "accepted");
    }
    const request = requestOf(vectors[0]);
    for (const [bytes, status] of [
      [new Uint8Array(0), "empty_key"],
      [new Uint8Array(61), "key_too_long"],
      [new Uint8Array(1000), "key_too_long"],
    ]) {
      assert.throws(() => engine.token({ ...request, key: bytes }), (error) => error instanceof TokenError && error.field === "key" && error.code === status, status);
    }
  });

  test("verify refuses a key that cannot sign", () => {
    for (const [key, status] of [["", "empty_key"], ["@@", "key_not_base64"]]) {
      assert.throws(() => engine.verify(vectors[0].token, key), (error) => error instanceof TokenError && error.field === "key" && error.code === status);
    }
  });
});

describe("expiry", () => {
  test("dates, lifetimes and seconds read as the command line reads them", () => {
    // Oracle: Python's datetime(2030, 1, 1, tzinfo=UTC+8).timestamp().
    assert.equal(engine.expiryFromDate("2030-01-01"), 1893427200);
    assert.equal(engine.expiryFromDate("2106-02-07"), 4294915200);
    assert.equal(engine.expiryFromLifetime("90d", 1700000000), 1700000000 + 90 * 86400);
    assert.equal(engine.expiryFromLifetime("12h", 1700000000), 1700000000 + 12 * 3600);
    assert.equal(engine.expiryFromSeconds(" 4294967295\n"), 4294967295);
    const refusals = [
      [() => engine.expiryFromDate("2030-1-1"), "not_a_date"],
      [() => engine.expiryFromDate("2030-02-30"), "date_impossible"],
      [() => engine.expiryFromDate("2106-02-08"), "date_out_of_range"],
      [() => engine.expiryFromLifetime("90"), "not_a_lifetime"],
      [() => engine.expiryFromLifetime("9999w", 1700000000), "lifetime_too_late"],
      [() => engine.expiryFromSeconds("1e9"), "not_seconds"],
      [() => engine.expiryFromDate("2030-01-01\u0000x"), "not_a_date"],
    ];
    for (const [read, status] of refusals) {
      assert.throws(read, (error) => error instanceof TokenError && error.field === "et" && error.code === status, status);
    }
  });

  test("the default is midnight UTC+8 of the host's local date a year ahead, in every zone", () => {
    // 2023-11-14T22:13:20Z; a year later, 2024-11-13 at UTC but already the 14th at UTC+8.
    const now = 1700000000;
    assert.equal(engine.defaultExpiry({ now, utcOffsetSeconds: 0 }), engine.expiryFromDate("2024-11-13"));
    // Oracle: the zone's calendar date 365 days on, by Intl's time-zone data.
    const localDate = (zone) =>
      new Intl.DateTimeFormat("en-CA", { timeZone: zone, year: "numeric", month: "2-digit", day: "2-digit" }).format(new Date((now + 365 * 86400) * 1000));
    const zone = process.env.TZ;
    const made = {};
    try {
      for (const hostZone of ["UTC", "America/Los_Angeles", "Pacific/Pago_Pago", "Pacific/Kiritimati", "Asia/Kathmandu", "Asia/Shanghai"]) {
        process.env.TZ = hostZone;
        made[hostZone] = engine.defaultExpiry({ now });
        assert.equal(made[hostZone], engine.expiryFromDate(localDate(hostZone)), hostZone);
      }
      // Across the date line, the local dates are a day apart.
      assert.equal(made["Pacific/Kiritimati"] - made["Pacific/Pago_Pago"], 86400);
    } finally {
      process.env.TZ = zone;
      if (zone === undefined) {
        delete process.env.TZ;
      }
    }
    assert.equal(engine.token({ type: "user", userId: "42", key: placeholderKey }).et, engine.defaultExpiry());
  });

  test("a token has expired from the second after et", () => {
    assert.equal(engine.hasExpired(1000, 1000), false);
    assert.equal(engine.hasExpired(1000, 1001), true);
  });
});

// The shared table of problem cases, which the engine's own tests read too.
describe("problem codes", () => {
  const camel = (name) => name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

  test("a token's first problem has its code, field and place in every report", () => {
    for (const c of problemCases.tokens) {
      const report = engine.inspect(c.token);
      assert.equal(report.readable, c.readable, c.code);
      const [first] = report.problemDetails;
      assert.deepEqual([first.code, first.field, c.token.slice(first.at, first.at + first.length)], [c.code, camel(c.field), c.at]);
      assert.equal(first.message, report.problems[0]);
      const verified = engine.verify(c.token, problemCases.key);
      assert.deepEqual([verified.verdict, verified.problem.code], ["malformed", c.code]);
    }
  });

  test("a token escaped as other encoders escape it verifies, with where it differs noted", () => {
    for (const c of problemCases.escaped_otherwise) {
      const report = engine.inspect(c.token);
      assert.deepEqual(report.problems, [], c.token);
      const [note] = report.notes;
      assert.deepEqual([note.code, note.field, c.token.slice(note.at, note.at + note.length)], [c.code, camel(c.field), c.at]);
      assert.equal(engine.verify(c.token, problemCases.key, { now: 1697990400 }).verdict, "accepted");
    }
  });

  test("requests, expiries and verdicts are refused with the table's codes", () => {
    for (const c of problemCases.requests) {
      const request = Object.fromEntries(Object.entries(c.request).map(([name, value]) => [camel(name), value]));
      assert.throws(() => engine.token(request), (error) => error instanceof TokenError && error.code === c.code && error.field === camel(c.field), c.code);
    }
    const readers = { date: engine.expiryFromDate, lifetime: (text) => engine.expiryFromLifetime(text, 1700000000), seconds: engine.expiryFromSeconds };
    for (const c of problemCases.expiries) {
      assert.throws(() => readers[c.form](c.text), (error) => error instanceof TokenError && error.code === c.code && error.field === "et", c.code);
    }
    for (const c of problemCases.verdicts) {
      const report = engine.verify(problemCases.base_token, () => c.key, c.options);
      assert.equal(report.verdict, c.code);
      assert.equal(report.problem?.code ?? "accepted", c.code);
      assert.equal(report.problem?.field ?? "", camel(c.field));
    }
  });

  test("the packages answer alike: et, the default expiry, codes and field names", () => {
    const requestOf = (fields) => Object.fromEntries(Object.entries(fields).map(([name, value]) => [camel(name), value]));
    // Midnight at UTC+8 of the date a year ahead there, worked out here by the calendar.
    const plus8 = new Date(Date.now() + 8 * 3600 * 1000);
    const ahead = Date.UTC(plus8.getUTCFullYear() + 1, plus8.getUTCMonth(), plus8.getUTCDate()) / 1000 - 8 * 3600;
    for (const c of problemCases.packages.calls) {
      const request = requestOf(c.request);
      if (c.code) {
        assert.throws(
          () => engine.token(request),
          (error) => error instanceof TokenError && error.code === c.code && error.field === camel(c.field) && error.message.startsWith(camel(c.field)),
          JSON.stringify(c),
        );
      } else {
        assert.equal(engine.token(request).et, c.et ?? ahead, JSON.stringify(c));
      }
    }
    for (const c of problemCases.packages.verify_calls) {
      assert.throws(
        () => engine.verify(c.token, c.key),
        (error) => error instanceof TokenError && error.code === c.code && error.field === c.field,
        JSON.stringify(c),
      );
    }
  });

  test("warnings come on the token's result", () => {
    for (const c of problemCases.packages.warnings) {
      const request = Object.fromEntries(Object.entries(c.request).map(([name, value]) => [camel(name), value]));
      if (c.key_as_bytes) {
        request.key = new TextEncoder().encode(request.key);
      }
      const made = engine.token(request);
      assert.deepEqual(made.warnings.map((warning) => warning.code), c.codes, JSON.stringify(c));
      for (const warning of made.warnings) {
        assert.ok(warning.message.startsWith(warning.field), warning.message);
      }
    }
  });

  test("no key in anything the package says", () => {
    const { key } = problemCases.packages;
    const shown = [key, key.replace(/=+$/, ""), key.slice(4, 24)];
    const said = (call) => {
      try {
        return JSON.stringify(call());
      } catch (error) {
        return `${error.message} ${JSON.stringify(error.args)} ${error.code} ${error.field}`;
      }
    };
    const texts = [
      ...problemCases.packages.key_requests.map((fields) => said(() => engine.token(Object.fromEntries(Object.entries(fields).map(([name, value]) => [camel(name), value]))))),
      ...problemCases.packages.key_verifications.flatMap((c) => [said(() => engine.verify(c.token, c.key)), said(() => engine.verify(c.key, c.token))]),
      // Without a key to compare with, a key is known by its shape: given whole as the token.
      said(() => engine.inspect(key)),
    ];
    for (const text of texts) {
      assert.ok(!shown.some((part) => text.includes(part)), text);
    }
    const short = problemCases.packages.short_key;
    for (const fields of problemCases.packages.short_key_requests) {
      const text = said(() => engine.token(Object.fromEntries(Object.entries(fields).map(([name, value]) => [camel(name), value]))));
      assert.ok(!text.includes(short), text);
    }
  });

  test("every code the engine has is a name the engine gives back", () => {
    assert.ok(engine.problemCodes.includes("signature_mismatch"));
    assert.equal(new Set(engine.problemCodes).size, engine.problemCodes.length);
  });
});

describe("bad arguments", () => {
  test("are refused as TokenError naming the argument, never turned into text or thrown as another error", () => {
    const request = { productId: "P1", deviceName: "d", key: placeholderKey, et: 1893427200 };
    const token = engine.token(request).token;
    const cases = [
      [() => engine.token(null), "request", "not_a_request"],
      [() => engine.token("P1"), "request", "not_a_request"],
      [() => engine.token({ ...request, productId: {} }), "productId", "not_a_string"],
      [() => engine.token({ ...request, deviceName: 42 }), "deviceName", "not_a_string"],
      [() => engine.token({ ...request, key: [1, 2, 3] }), "key", "not_a_string"],
      [() => engine.token({ ...request, key: new Uint16Array(4) }), "key", "not_a_string"],
      [() => engine.token({ ...request, et: 1.5 }), "et", "not_seconds"],
      [() => engine.token({ ...request, et: -1 }), "et", "not_seconds"],
      [() => engine.token({ ...request, et: 2 ** 32 }), "et", "not_seconds"],
      [() => engine.token({ ...request, et: NaN }), "et", "not_seconds"],
      [() => engine.preview({ ...request, userId: [] }), "userId", "not_a_string"],
      [() => engine.inspect(42), "token", "not_a_string"],
      [() => engine.inspect(token, { now: 1.5 }), "now", "not_whole_seconds"],
      [() => engine.inspect(token, { now: "1700000000" }), "now", "not_whole_seconds"],
      [() => engine.verify(token, 42), "key", "not_a_string"],
      [() => engine.verify(token, placeholderKey, { now: NaN }), "now", "not_whole_seconds"],
      [() => engine.inspect("a".repeat(2 ** 27)), "token", "too_large"],
      [() => engine.defaultExpiry({ now: 2 ** 32 }), "now", "date_out_of_range"],
      [() => engine.hasExpired(1000, 0.5), "now", "not_whole_seconds"],
      [() => engine.hasExpired(-1, 0), "et", "not_seconds"],
      [() => engine.describeExpiry({}, 0), "et", "not_seconds"],
      [() => engine.expiryFromDate(20300101), "et", "not_a_string"],
      [() => engine.verify(token, () => 42), "keyOrLookup", "lookup_failed"],
    ];
    for (const [call, field, status] of cases) {
      let thrown;
      try {
        const result = call();
        thrown = result?.error; // preview answers with the error
      } catch (error) {
        thrown = error;
      }
      assert.ok(thrown instanceof TokenError, `${field}: ${thrown}`);
      assert.equal(thrown.field, field);
      assert.equal(thrown.code, status, `${field}: ${thrown.message}`);
    }
    // After all of them the engine still works.
    assert.equal(engine.token(request).token, token);
  });
});

describe("TypeScript declarations", () => {
  test("type-check a user's program, and refuse what the engine does not take", () => {
    writeFileSync(
      join(folder, "use.ts"),
      `import { createTokenEngine, TokenError, type TokenParts, type VerifyReport } from "miraveltoken";
const engine = await createTokenEngine();
const parts: TokenParts = engine.token({ productId: "p", deviceName: "d", key: "cGxh", method: "sha256", et: 1 });
const report: VerifyReport = engine.verify(parts.token, "cGxh", { now: 0, ignoreExpiry: true });
const matches: boolean | null = report.signatureMatches;
const et: number = engine.expiryFromDate("2030-01-01") + engine.defaultExpiry({ utcOffsetSeconds: 0 });
try {
  engine.token({ key: "" });
} catch (error) {
  if (error instanceof TokenError) {
    const field: string = error.field;
    console.log(field, matches, et);
  }
}
const signer = engine.signer(new Uint8Array([1, 2, 3]));
const password: string = signer.token({ productId: "p", deviceName: "d", et: 1 }).token;
signer.dispose();
console.log(password);
// @ts-expect-error: no such method
engine.token({ key: "k", method: "sha512" });
// @ts-expect-error: the key is required
engine.token({ productId: "p" });
`,
    );
    // TypeScript comes with the page's tests.
    const tsc = createRequire(join(dirname(fileURLToPath(import.meta.url)), "package.json")).resolve("typescript/bin/tsc");
    execFileSync(process.execPath, [tsc, "--noEmit", "--strict", "--target", "es2022", "--module", "nodenext", "--moduleResolution", "nodenext", "use.ts"], {
      cwd: folder,
      stdio: "inherit",
    });
  });
});

describe("module forms", () => {
  test("require and import give one package in Node.js, with one TokenError", async () => {
    const required = createRequire(join(folder, "index.js"))("miraveltoken");
    assert.equal(required.TokenError, TokenError);
    const second = await required.createTokenEngine();
    assert.equal(second.token(requestOf(vectors[0])).token, vectors[0].token);
  });
});

describe("the host's process", () => {
  // An application's own unhandled rejection, after twelve engines or none: the package must
  // change nothing of how the process ends, under Node's default and under a lenient setting.
  const run = (withPackage, flags) => {
    const name = withPackage ? "host-with.mjs" : "host-without.mjs";
    writeFileSync(
      join(folder, name),
      (withPackage ? 'import { createTokenEngine } from "miraveltoken";\n' + "for (let i = 0; i < 12; i++) await createTokenEngine();\n" : "") +
        'Promise.reject(new Error("the application\'s own"));\n' +
        'setTimeout(() => console.log("still running"), 200);\n',
    );
    try {
      return { status: 0, stdout: execFileSync(process.execPath, [...flags, name], { cwd: folder, encoding: "utf8", stdio: "pipe" }), stderr: "" };
    } catch (error) {
      return { status: error.status, stdout: error.stdout, stderr: error.stderr };
    }
  };

  test("an unrelated rejection behaves as without the package", () => {
    for (const flags of [[], ["--unhandled-rejections=warn"]]) {
      const without = run(false, flags);
      const withPackage = run(true, flags);
      assert.equal(withPackage.status, without.status, `exit code with ${flags}`);
      assert.equal(withPackage.stdout, without.stdout, `output with ${flags}`);
      assert.ok(withPackage.stderr.length < without.stderr.length + 200, `no more on stderr: ${withPackage.stderr.slice(0, 300)}`);
      assert.doesNotMatch(withPackage.stderr, /MaxListenersExceededWarning/);
    }
  });
});

describe("memory", () => {
  test("no key, as text or decoded, stays in the engine's memory after a call", async () => {
    // The package's own parts, put together here so that the test can read the module's memory.
    const installed = dirname(createRequire(join(folder, "index.js")).resolve("miraveltoken"));
    const load = createRequire(join(installed, "index.mjs"));
    const module = await load("./miraveltoken-wasm.cjs")({ wasmBinary: readFileSync(join(installed, "miraveltoken.wasm")) });
    const own = load("./token-engine.cjs").wrap(module);
    const key = placeholderKey;
    const secrets = [Buffer.from(key), Buffer.from(key, "base64")];
    const kept = () => secrets.filter((secret) => Buffer.from(module.HEAPU8.buffer).includes(secret));

    own.token({ productId: "TQ5378xxxx", deviceName: "xxx-0001", key, method: "sha256", et: 1 });
    own.verify(vectors[0].token, key);
    own.preview({ productId: "TQ5378xxxx", deviceName: "xxx-0001", key });
    // A key given as its bytes, whose Base64 text the engine then holds for the call.
    own.token({ productId: "TQ5378xxxx", deviceName: "xxx-0001", key: new Uint8Array(secrets[1]), et: 1 });
    own.verify(vectors[0].token, new Uint8Array(secrets[1]));
    // A signer holds its key until it is disposed of.
    const signer = own.signer(key);
    signer.token({ productId: "TQ5378xxxx", deviceName: "xxx-0001", et: 1 });
    signer.dispose();
    assert.deepEqual(kept(), []);
    // A call that grows the memory while the key is in it.
    const before = module.HEAPU8.length;
    own.verify(`version=2018-10-31&res=${"x".repeat(32 << 20)}`, key);
    assert.ok(module.HEAPU8.length > before, "the memory did not grow");
    assert.deepEqual(kept(), []);
  });
});
