// The page: reads the form, asks the engine, shows what it says, in English or Chinese. It keeps
// nothing: no storage, no cookies, no address changes; the key lives in its input alone.
"use strict";

(async () => {
  // The texts of each language, each in a file of its own under lang/, loaded before this one.
  const texts = { en: pageTextsEn, zh: pageTextsZh };

  const $ = (id) => document.getElementById(id);
  // An input's id is its field's name in lower case with dashes: productId, product-id.
  const idOf = (field) => field.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);

  // The engine: its module travels in the page compressed and Base64-encoded.
  const packed = $("engine-wasm").textContent.trim();
  const compressed = Uint8Array.from(atob(packed), (c) => c.charCodeAt(0));
  const wasmBinary = await new Response(new Blob([compressed]).stream().pipeThrough(new DecompressionStream("deflate-raw"))).arrayBuffer();
  const engine = MiravelTokenApi.wrap(await createMiravelTokenModule({ wasmBinary }));
  // For scripts that drive the page (its tests and benchmark).
  window.miravelTokenEngine = engine;

  let language = navigator.language.toLowerCase().startsWith("zh") ? "zh" : "en";
  const t = () => texts[language];
  const fill = (template, values) => template.replace(/\{(\w+)\}/g, (_, name) => values[name] ?? `{${name}}`);
  // A problem in the page's language, by its code: the engine's English text, or the
  // translation filled with the values the engine gives for it.
  const problemText = (problem) => {
    const template = t().problems[problem.code];
    return template === undefined ? problem.message : fill(template, problem.arguments ?? problem.args);
  };
  // The short text beside an input, by code; the whole text for the rest.
  const statusText = (error) => {
    const short = t().statuses[error.code];
    return short === undefined ? problemText(error) : fill(short, { first_date: engine.firstExpiryDate, last_date: engine.lastExpiryDate });
  };
  // "2030-01-01T00:00:00+08:00" as "2030-01-01 00:00:00 UTC+8".
  const readable = (iso) => iso.replace("T", " ").replace("+08:00", " UTC+8").replace("Z", " UTC");

  // Compute: a row for each identifier any type uses, in the order the types name them.
  const identifiers = [...new Set(engine.types.flatMap((type) => type.fields))];
  for (const field of identifiers) {
    const row = $("identifier-row").content.firstElementChild.cloneNode(true);
    row.dataset.field = field;
    const [label, input, error] = row.children;
    input.id = idOf(field);
    label.htmlFor = input.id;
    label.dataset.text = field;
    error.id = `${input.id}-error`;
    input.setAttribute("aria-describedby", error.id);
    $("identifiers").append(row);
  }
  for (const type of engine.types) {
    $("type").add(new Option(type.name, type.name));
  }
  for (const method of engine.methods) {
    $("method").add(new Option(method, method));
  }
  $("expires").min = engine.firstExpiryDate;
  $("expires").max = engine.lastExpiryDate;
  $("expires").value = engine.describeExpiry(engine.defaultExpiry()).utcPlus8.slice(0, 10);

  function readExpiry() {
    try {
      return $("expiry-by-lifetime").checked
        ? { et: engine.expiryFromLifetime($("lifetime").value) }
        : { et: engine.expiryFromDate($("expires").value) };
    } catch (error) {
      return { error };
    }
  }

  // The inputs the user has typed in: an empty one is called required only once it has been
  // reached, not on a form just opened.
  const typedIn = new Set();

  function showRefusal(error) {
    const id = idOf(error.field);
    if ((error.code === "empty_identifier" || error.code === "empty_key") && !typedIn.has(id)) {
      return;
    }
    if ($(`${id}-error`)) {
      $(`${id}-error`).textContent = statusText(error);
      const input = error.field === "et" ? $($("expiry-by-lifetime").checked ? "lifetime" : "expires") : $(id);
      input.setAttribute("aria-invalid", "true");
    }
    const line = `${t()[error.field] ?? error.field}: ${statusText(error)}`;
    $("error").textContent = [$("error").textContent, line].filter(Boolean).join(" ");
  }

  function compute() {
    const type = engine.types.find((candidate) => candidate.name === $("type").value);
    for (const row of document.querySelectorAll("[data-field]")) {
      row.hidden = !type.fields.includes(row.dataset.field);
    }
    for (const element of document.querySelectorAll(".field-error")) {
      element.textContent = "";
    }
    for (const element of document.querySelectorAll("[aria-invalid]")) {
      element.removeAttribute("aria-invalid");
    }
    $("error").textContent = "";
    $("copy-status").textContent = "";

    const expiry = readExpiry();
    const request = { type: type.name, method: $("method").value, key: $("key").value, et: expiry.et ?? 0 };
    for (const field of type.fields) {
      request[field] = $(idOf(field)).value;
    }
    const parts = engine.preview(request);
    // The engine names the first thing wrong with the request; a wrong expiry is named beside it.
    const refusals = [parts.error, expiry.error].filter(Boolean);
    refusals.forEach(showRefusal);
    const refusal = refusals.length > 0;
    // Never a token, nor a string to sign with a wrong expiry, for refused input.
    $("token").textContent = refusal ? "" : parts.token;
    $("res").textContent = parts.res ?? "";
    $("string-to-sign").textContent = expiry.error ? "" : (parts.stringToSign ?? "");
    const when = expiry.error ? null : engine.describeExpiry(expiry.et);
    $("expiry-utc8").textContent = when ? readable(when.utcPlus8) : "";
    $("expiry-utc").textContent = when ? readable(when.utc) : "";
    $("copy").disabled = !!refusal;
  }

  for (const id of ["type", "method", ...identifiers.map(idOf), "key", "expires", "lifetime", "expiry-by-date", "expiry-by-lifetime"]) {
    $(id).addEventListener("input", () => {
      typedIn.add(id);
      compute();
    });
  }
  $("expires").addEventListener("focus", () => ($("expiry-by-date").checked = true));
  $("lifetime").addEventListener("focus", () => ($("expiry-by-lifetime").checked = true));

  $("copy").addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText($("token").textContent);
      $("copy-status").textContent = t().copied;
    } catch {
      $("copy-status").textContent = t().copyFailed;
    }
  });

  for (const button of document.querySelectorAll("button.show")) {
    button.addEventListener("click", () => {
      const input = $(button.getAttribute("aria-controls"));
      const shown = input.type === "password";
      input.type = shown ? "text" : "password";
      button.setAttribute("aria-pressed", String(shown));
      button.textContent = shown ? t().hide : t().show;
    });
  }

  // Inspect.
  function inspect() {
    const out = $("inspect-out");
    out.replaceChildren();
    const text = $("inspect-in").value;
    if (!text.trim()) {
      return;
    }
    const report = engine.inspect(text);
    const add = (parent, tag, content, className) => {
      const element = parent.appendChild(document.createElement(tag));
      element.textContent = content;
      if (className) {
        element.className = className;
      }
      return element;
    };
    if (report.readable) {
      const list = add(out, "dl", "");
      for (const name of ["type", "version", "res", "et", "method", "sign"]) {
        add(list, "dt", t().fields[name]);
        add(list, "dd", report[name] === null ? "—" : String(report[name]), name === "sign" || name === "res" ? "code" : "");
      }
      if (report.expiry) {
        add(list, "dt", t().expiresAt);
        const status = report.expiry.expired ? t().expired : t().notExpired;
        add(list, "dd", `${readable(report.expiry.utcPlus8)} (${readable(report.expiry.utc)}): ${status}`, report.expiry.expired ? "invalid" : "valid");
      }
    }
    add(out, "p", report.readable ? (report.wellFormed ? t().wellFormed : t().notWellFormed) : t().unreadable, report.wellFormed ? "valid" : "invalid");
    if (report.problemDetails.length > 0) {
      const problems = add(out, "ul", "");
      for (const problem of report.problemDetails) {
        add(problems, "li", problemText(problem)).dataset.code = problem.code;
      }
    }
  }
  $("inspect-in").addEventListener("input", inspect);

  // Verify.
  function verify() {
    const out = $("verify-out");
    out.textContent = "";
    out.className = "";
    const token = $("verify-token").value;
    const key = $("verify-key").value;
    if (!token.trim() || !key.trim()) {
      return;
    }
    try {
      const report = engine.verify(token, key);
      const when = report.expiry ? readable(report.expiry.utcPlus8) : "";
      const verdict = t().verdicts[report.verdict] ?? t().verdicts.malformed;
      out.textContent = fill(verdict, { when });
      if (report.verdict === "malformed" && report.problem) {
        out.textContent += ` ${problemText(report.problem)}`;
      }
      out.className = report.valid ? "valid" : "invalid";
    } catch (error) {
      out.textContent = `${t().key}: ${statusText(error)}`;
      out.className = "invalid";
    }
  }
  $("verify-token").addEventListener("input", verify);
  $("verify-key").addEventListener("input", verify);

  // Language.
  function applyLanguage() {
    document.documentElement.lang = t().lang;
    $("language").value = language;
    for (const element of document.querySelectorAll("[data-text]")) {
      element.textContent = t()[element.dataset.text];
    }
    for (const option of $("type").options) {
      option.textContent = t().typeNames[option.value] ?? option.value;
    }
    for (const button of document.querySelectorAll("button.show")) {
      button.textContent = button.getAttribute("aria-pressed") === "true" ? t().hide : t().show;
    }
    compute();
    inspect();
    verify();
  }
  $("language").addEventListener("change", () => {
    language = $("language").value;
    applyLanguage();
  });

  applyLanguage();
  document.documentElement.dataset.ready = "true";
})().catch((error) => {
  // A browser without WebAssembly or DecompressionStream cannot run the engine.
  document.getElementById("error").textContent = `The engine could not start: ${error}`;
});
