// The token engine for JavaScript, over the WebAssembly module: the same functions in the page
// (a classic script, as it is inlined there) and in the npm package (as CommonJS for Node.js, and
// as an ES module for browsers and bundlers).
// Every rule is the engine's; this file only moves texts in and out of the module's memory.
"use strict";

const MiravelTokenApi = (() => {
  /** A refusal: code is the engine's problem code by its stable name ("empty_identifier",
   * "expired", "not_whole_seconds", ...), field the input or argument it concerns (as the option
   * is named), message the engine's English text, and args the values that text names, for a
   * translation of it. */
  class TokenError extends Error {
    constructor({ code, field, message, arguments: args }) {
      super(message);
      this.name = "TokenError";
      this.code = code;
      this.field = field;
      this.args = args ?? {};
    }
  }

  // The engine names fields as the C interface does (product_id); options are productId.
  const camelCase = (name) => name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
  // A report with JavaScript's names (wellFormed, secondsLeft, utcPlus8, productId, ...): keys,
  // and the fields problems name. A problem's arguments keep the names its texts use.
  const camelKeys = (value) =>
    Array.isArray(value) ? value.map(camelKeys)
    : value !== null && typeof value === "object" ?
      Object.fromEntries(
        Object.entries(value).map(([key, inner]) => [
          camelCase(key),
          key === "arguments" ? inner
          : key === "field" && typeof inner === "string" ? camelCase(inner)
          : camelKeys(inner),
        ]),
      )
    : value;

  const expiryForms = { date: 0, lifetime: 1, seconds: 2 };

  const secondsNow = () => Math.floor(Date.now() / 1000);

  function wrap(module) {
    // UTF-8 by hand: the browsers' TextEncoder costs more than a token's HMAC on the short texts
    // of a request. A lone surrogate, which no UTF-8 text holds, is written as the
    // three bytes WTF-8 gives it, so that the engine refuses the text rather than sign one
    // altered here.
    function writeUtf8(value, heap, offset) {
      for (let i = 0; i < value.length; ++i) {
        let c = value.charCodeAt(i);
        if (c < 0x80) {
          heap[offset++] = c;
          continue;
        }
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < value.length) {
          const low = value.charCodeAt(i + 1);
          if (low >= 0xdc00 && low < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
            ++i;
          }
        }
        if (c < 0x800) {
          heap[offset++] = 0xc0 | (c >> 6);
        } else {
          if (c < 0x10000) {
            heap[offset++] = 0xe0 | (c >> 12);
          } else {
            heap[offset++] = 0xf0 | (c >> 18);
            heap[offset++] = 0x80 | ((c >> 12) & 0x3f);
          }
          heap[offset++] = 0x80 | ((c >> 6) & 0x3f);
        }
        heap[offset++] = 0x80 | (c & 0x3f);
      }
      return offset;
    }

    const decoder = new TextDecoder();
    const readText = (pointer, length) => decoder.decode(module.HEAPU8.subarray(pointer, pointer + length));
    const readZeroTerminated = (pointer) => readText(pointer, module.HEAPU8.indexOf(0, pointer) - pointer);

    // Copies texts as UTF-8 into a block of the module's memory kept for these calls, and gives
    // call their addresses and lengths in turn in one array; wipes what it wrote after the call,
    // so that no key stays behind in the module's memory. fields name the texts, for refusals:
    // each must be a string, or absent (null or undefined) for an empty one, never another value
    // turned into text ("[object Object]", "42"); a key may also be its bytes, a Uint8Array,
    // copied as they are. The block is kept rather than allocated for each call, as a service
    // makes tokens by the hundred thousand a second; it grows for a call whose texts need more.
    let block = 0;
    let blockSize = 0;
    const places = [];
    function withTexts(fields, texts, call) {
      let size = 0;
      for (let i = 0; i < texts.length; ++i) {
        const text = texts[i] ?? "";
        if (fields[i] === "key" && text instanceof Uint8Array) {
          size += text.length;
        } else if (typeof text === "string") {
          size += 3 * text.length; // three bytes a UTF-16 unit at most
        } else {
          throw badArgument("not_a_string", fields[i], typeof text);
        }
      }
      if (size > blockSize) {
        const grown = size <= maxTextBytes ? module._malloc(size) : 0;
        if (grown === 0) {
          throw badArgument("too_large", fields.join(", "), `${size} bytes`);
        }
        module._free(block);
        block = grown;
        blockSize = size;
      }
      const heap = module.HEAPU8;
      let offset = block;
      for (let i = 0; i < texts.length; ++i) {
        const text = texts[i] ?? "";
        let end;
        if (text instanceof Uint8Array) {
          heap.set(text, offset);
          end = offset + text.length;
        } else {
          end = writeUtf8(text, heap, offset);
        }
        places[2 * i] = offset;
        places[2 * i + 1] = end - offset;
        offset = end;
      }
      try {
        return call(places);
      } finally {
        // The call may have grown the memory, which leaves the old view empty: take it anew.
        module.HEAPU8.fill(0, block, offset);
      }
    }
    const answer = (pointer) => JSON.parse(readZeroTerminated(pointer));
    const requestFields = ["productId", "deviceName", "userId", "projectId", "groupId", "key"];
    // Far more than any token, key or identifier the engine accepts; a text past it is refused
    // before it is copied, rather than grow the module's memory for it.
    const maxTextBytes = 256 * 1024 * 1024;

    const tables = answer(module._mtw_tables());
    // Where a token's texts come, and where each of them is among them: the same for every call.
    const madeTexts = module._mtw_made_texts();
    const madePlaces = module._mtw_made_places();

    // An argument the engine is never asked about, refused with the engine's code and text for
    // it, so that a caller catches one kind of error. The code's name, the argument's and the
    // value's go in as ASCII, one byte a character.
    function badArgument(code, field, value = "") {
      const texts = [code, field, value.length > 200 ? value.slice(0, 200) : value];
      const error = withAsciiTexts(texts, (pointers) => answer(module._mtw_problem(...pointers))).error;
      return new TokenError({ ...error, field });
    }

    function withAsciiTexts(texts, call) {
      const ascii = texts.map((text) => text.replace(/[^\x20-\x7e]/g, "?"));
      const size = ascii.reduce((total, text) => total + text.length, 1);
      const block = module._malloc(size);
      const pointersAndLengths = [];
      let offset = block;
      for (const text of ascii) {
        for (let i = 0; i < text.length; ++i) {
          module.HEAPU8[offset + i] = text.charCodeAt(i);
        }
        pointersAndLengths.push(offset, text.length);
        offset += text.length;
      }
      try {
        return call(pointersAndLengths);
      } finally {
        module._free(block);
      }
    }
    const typeIndex = new Map(tables.types.map((type, index) => [type.name, index]));
    const methodIndex = new Map(tables.methods.map((method, index) => [method, index]));

    function inspect(text, { now = secondsNow() } = {}) {
      return camelKeys(withTexts(["token"], [text], ([pointer, length]) => answer(module._mtw_inspect(pointer, length, checkNow(now)))));
    }

    // A token's scope, as its report gives it (the engine read it out of res), for a key lookup.
    function scopeOf(report) {
      const type = tables.types.find((candidate) => candidate.name === report.type);
      const scope = { type: report.type };
      for (const field of type.fields) {
        scope[camelCase(field)] = report[camelCase(field)];
      }
      return scope;
    }

    // The mask of the names given of a table's entries (types or methods); all when none given.
    function maskOf(option, names, index) {
      if (names === undefined) {
        return (1 << index.size) - 1;
      }
      if (!Array.isArray(names)) {
        throw badArgument("not_a_list", option);
      }
      let mask = 0;
      for (const name of names) {
        if (!index.has(name)) {
          throw badArgument("unknown_name", option, String(name));
        }
        mask |= 1 << index.get(name);
      }
      return mask;
    }

    // A refusal with the field named as JavaScript names it, in .field and in the text.
    function refusal(error) {
      const field = camelCase(error.field);
      const named = (text) =>
        error.field && typeof text === "string" && text.startsWith(error.field) ? field + text.slice(error.field.length) : text;
      const args = error.arguments ?? {};
      return new TokenError({
        ...error,
        field,
        message: named(error.message),
        arguments: "subject" in args ? { ...args, subject: named(args.subject) } : args,
      });
    }

    function checkNow(now) {
      if (!Number.isSafeInteger(now)) {
        throw badArgument("not_whole_seconds", "now", String(now));
      }
      return now;
    }

    // An et given as a number: whole seconds that fit the token's 32 bits.
    function checkEt(et) {
      if (!Number.isInteger(et) || et < 0 || et > 0xffffffff) {
        throw badArgument("not_seconds", "et", String(et));
      }
      return et;
    }

    // An et as a number, or as a text of seconds; a refusal of the text never shows key, the key
    // of the request it came with.
    const etOf = (et, key) => (typeof et === "string" ? expiryFrom("seconds", et, secondsNow(), key) : checkEt(et));

    function expiryFrom(form, text, now = secondsNow(), key = "") {
      const knownKey = typeof key === "string" ? key : "";
      const result = withTexts(["et", "key"], [text, knownKey], ([pointer, length, keyPointer, keyLength]) =>
        answer(module._mtw_expiry(expiryForms[form], pointer, length, checkNow(now), keyPointer, keyLength)),
      );
      if (result.error) {
        throw refusal(result.error);
      }
      return result.et;
    }

    // The host's offset from UTC at an instant, in seconds east.
    function localOffsetAt(seconds) {
      const minutesWest = new Date(seconds * 1000).getTimezoneOffset();
      return Number.isNaN(minutesWest) ? 0 : -minutesWest * 60;
    }

    // The default of every front end: midnight UTC+8 of the local date a year ahead, read with the
    // host's offset a year ahead (which differs from today's where clocks change between), unless
    // the caller names another offset.
    function defaultExpiry({ now = secondsNow(), utcOffsetSeconds = localOffsetAt(now + tables.defaultLifetimeSeconds) } = {}) {
      checkNow(now);
      if (!Number.isSafeInteger(utcOffsetSeconds)) {
        throw badArgument("not_whole_seconds", "utcOffsetSeconds", String(utcOffsetSeconds));
      }
      const et = module._mtw_default_expiry(now, utcOffsetSeconds);
      if (et < 0) {
        throw badArgument("date_out_of_range", "now", String(now));
      }
      return et;
    }

    // The token and its parts; the error's res and stringToSign come with a refusal of the key.
    // signer: {handle} of a signer's prepared key, or none to sign with request.key.
    function compute(request, signer) {
      if (typeof request !== "object" || request === null) {
        throw badArgument("not_a_request", "request", String(request));
      }
      // A number is whole seconds of 32 bits, as the engine takes them; a text is read as seconds.
      const et =
        request.et === undefined ? defaultExpiry()
        : etOf(request.et, request.key);
      // Type and method go by their place in the engine's tables (-1: none such, which it refuses).
      const type = typeIndex.get(request.type ?? tables.defaultType) ?? -1;
      const method = methodIndex.get(request.method ?? tables.defaultMethod) ?? -1;
      const key = signer ? undefined : request.key;
      const refused = withTexts(
        requestFields,
        [request.productId, request.deviceName, request.userId, request.projectId, request.groupId, key],
        (at) =>
          module._mtw_token(signer ? signer.handle : 0, type, method, et, at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7], at[8], at[9], at[10], at[11], key instanceof Uint8Array ? 1 : 0, secondsNow()),
      );
      if (refused) {
        return answer(refused);
      }
      // The texts of a token are ASCII but for identifiers' bytes from 0x80 up: one decoding of
      // them all, cut where their bytes are when it holds as many characters as bytes.
      const words = module.HEAPU32;
      const at = madePlaces >> 2;
      let end = 0;
      for (let i = 0; i < 8; i += 2) {
        end = Math.max(end, words[at + i] + words[at + i + 1]);
      }
      const all = readText(madeTexts, end);
      const text =
        all.length === end ?
          (i) => all.slice(words[at + i], words[at + i] + words[at + i + 1])
        : (i) => readText(madeTexts + words[at + i], words[at + i + 1]);
      return { token: text(0), res: text(2), stringToSign: text(4), sign: text(6), version: tables.types[type].version, et, warnings: warningsOf(words[at + 8]) };
    }

    // The warnings of a token made, from their bits: {code, field, message, args} each, as a
    // TokenError has them; the same empty list for the many tokens that have none.
    const tokenWarnings = tables.warnings.map(({ code, field, message, arguments: args }) => Object.freeze({ code, field: camelCase(field), message, args }));
    const noWarnings = Object.freeze([]);
    function warningsOf(bits) {
      return bits === 0 ? noWarnings : Object.freeze(tokenWarnings.filter((_, bit) => (bits & (1 << bit)) !== 0));
    }

    function tokenOrThrow(request, signer) {
      const result = compute(request, signer);
      if (result.error) {
        throw refusal(result.error);
      }
      return result;
    }

    // A signer that is dropped without dispose() still has its key wiped from the module's memory,
    // once it is collected.
    const forgetSigner = new FinalizationRegistry((handle) => module._mtw_signer_delete(handle));

    function signer(key) {
      const bytes = key instanceof Uint8Array;
      const handle = withTexts(["key"], [key], ([pointer, length]) => module._mtw_signer_new(pointer, length, bytes ? 1 : 0));
      if (handle === 0) {
        throw refusal(answer(module._mtw_last_answer()).error);
      }
      const held = { handle };
      const made = {
        /** token() with the signer's key; the request's key, if any, is not read. */
        token: (request) => tokenOrThrow(request, held),
        /** Wipes the prepared key; tokens asked for after it are refused as having no key. */
        dispose() {
          if (held.handle !== 0) {
            forgetSigner.unregister(made);
            module._mtw_signer_delete(held.handle);
            held.handle = 0;
          }
        },
      };
      forgetSigner.register(made, handle, made);
      return made;
    }

    return {
      /** The engine's version, its types (name, version, fields) and methods. */
      version: tables.version,
      types: tables.types.map((type) => ({ ...type, fields: type.fields.map(camelCase) })),
      methods: tables.methods,
      /** The first and last dates a token can expire on, YYYY-MM-DD. */
      firstExpiryDate: tables.firstExpiryDate,
      /** The name of every problem code the engine gives. */
      problemCodes: tables.problems,
      lastExpiryDate: tables.lastExpiryDate,

      /** {token, res, stringToSign, sign, version, et, warnings}; throws TokenError. warnings
       * lists what the token was made despite ({code: "short_key" | "already_expired" |
       * "key_bytes_are_text", field, message, args}), most often nothing. */
      token: (request) => tokenOrThrow(request),

      /** A key checked and prepared once, for many tokens signed with it: {token(request),
       * dispose()}. Its tokens cost the digest of their string to sign alone, where token() also
       * decodes the key and digests its two padded blocks. It holds the key (its text, to which
       * no identifier may be equal, and its HMAC states) in the module's memory until dispose()
       * or its collection wipes it. Throws TokenError for a key that cannot sign. */
      signer,

      /** As token(), but returns {error: TokenError, res?, stringToSign?} instead of throwing: for
       * forms that show res and the string to sign before the key is typed. */
      preview(request) {
        try {
          const result = compute(request);
          return result.error ? { ...result, error: refusal(result.error) } : result;
        } catch (error) {
          if (error instanceof TokenError) {
            return { error };
          }
          throw error;
        }
      },

      /** What `miraveltoken inspect --json` reports, with JavaScript's names (wellFormed, ...). */
      inspect,

      /** What `miraveltoken verify --json` reports, with JavaScript's names. keyOrLookup is the key, or a function given
       * the token's scope ({type, productId, deviceName} for a device; {type, userId};
       * {type, projectId, groupId}) that returns the scope's key, or null when it has none
       * (the verdict is then no_key); it is asked only about a well-formed token. types and
       * methods limit what is accepted (wrong_type, method_not_allowed). Throws TokenError for
       * a key that cannot sign. */
      verify(text, keyOrLookup, { now = secondsNow(), ignoreExpiry = false, types, methods } = {}) {
        // A token that is no string is a caller's mistake, not a token to judge.
        if (typeof text !== "string") {
          throw badArgument("not_a_string", "token", text === null ? "null" : typeof text);
        }
        const typeMask = maskOf("types", types, typeIndex);
        const methodMask = maskOf("methods", methods, methodIndex);
        let key = keyOrLookup ?? "";
        if (typeof keyOrLookup === "function") {
          const report = inspect(text, { now });
          key = report.wellFormed ? keyOrLookup(scopeOf(report)) : null;
          if (key !== null && key !== undefined && typeof key !== "string" && !(key instanceof Uint8Array)) {
            throw badArgument("lookup_failed", "keyOrLookup", typeof key);
          }
        }
        const hasKey = key !== null && key !== undefined;
        const result = withTexts(["token", "key"], [text, hasKey ? key : ""], ([token, tokenLength, keyText, keyLength]) =>
          answer(
            module._mtw_verify(
              token,
              tokenLength,
              keyText,
              keyLength,
              key instanceof Uint8Array ? 1 : 0,
              hasKey ? 1 : 0,
              checkNow(now),
              ignoreExpiry ? 1 : 0,
              typeMask,
              methodMask,
            ),
          ),
        );
        if (result.error) {
          throw refusal(result.error);
        }
        return camelKeys(result);
      },

      /** et of 00:00 UTC+8 on a date written YYYY-MM-DD; throws TokenError. */
      expiryFromDate: (text) => expiryFrom("date", text),
      /** et a lifetime ("90d", "12h") after now; throws TokenError. */
      expiryFromLifetime: (text, now) => expiryFrom("lifetime", text, now),
      /** et written as seconds; throws TokenError. */
      expiryFromSeconds: (text) => expiryFrom("seconds", text),
      /** 00:00 UTC+8 on the date a year after now, read at UTC+8 (or at utcOffsetSeconds). */
      defaultExpiry,
      /** {utc, utcPlus8, expired, secondsLeft} of an et, as inspect reports it. */
      describeExpiry(et, now = secondsNow()) {
        return camelKeys(answer(module._mtw_describe_expiry(etOf(et), checkNow(now))));
      },
      /** Whether a token with this et has expired at now. */
      hasExpired: (et, now = secondsNow()) =>
        module._mtw_has_expired(etOf(et), checkNow(now)) === 1,
    };
  }

  /** createTokenEngine for a host: createModule is the engine's glue, loadWasm() gives the
   * module's bytes. The module is compiled once, on first use, and every engine after shares the
   * compiled code with an instance and memory of its own; a failed load is tried again on the
   * next call. */
  function engineFactory(createModule, loadWasm) {
    let compiled;
    const compile = () =>
      (compiled ??= loadWasm()
        .then((bytes) => WebAssembly.compile(bytes))
        .catch((error) => {
          compiled = undefined;
          throw error;
        }));
    return async function createTokenEngine() {
      const wasmModule = await compile();
      return new Promise((resolve, reject) => {
        createModule({
          instantiateWasm(imports, receive) {
            WebAssembly.instantiate(wasmModule, imports).then((instance) => receive(instance, wasmModule), reject);
            return {};
          },
        }).then((module) => resolve(wrap(module)), reject);
      });
    };
  }

  return { TokenError, wrap, engineFactory };
})();

if (typeof module === "object" && module.exports) {
  module.exports = MiravelTokenApi;
}
