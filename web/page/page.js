// The page: reads the form, asks the engine, shows what it says, in English or Chinese. It keeps
// nothing: no storage, no cookies, no address changes; the key lives in its input alone.
"use strict";

(async () => {
  const texts = {
    en: {
      lang: "en",
      promise: "Runs entirely in this page: nothing you type is sent anywhere or stored.",
      language: "Language",
      compute: "Compute a token",
      type: "Application type",
      typeNames: { mqtt: "MQTT device password", user: "API call as a user", group: "API call as a group" },
      productId: "Product ID",
      deviceName: "Device name",
      userId: "User ID",
      projectId: "Project ID",
      groupId: "Group ID",
      key: "Access key",
      show: "Show",
      hide: "Hide",
      keyNote: "Base64, as the platform gives it. Kept only while this page is open.",
      method: "Signature method",
      expiry: "Expiry",
      et: "Expiry",
      byDate: "Date (00:00 UTC+8)",
      byLifetime: "Lifetime from now",
      lifetimeNote: "a whole number and s, m, h, d or w",
      token: "Token",
      copy: "Copy",
      copied: "Copied.",
      copyFailed: "Could not copy: select the token and copy it by hand.",
      res: "res",
      stringToSign: "String to sign",
      expiresAt: "Expires",
      inspect: "Inspect a token",
      pasteToken: "Token",
      verify: "Verify a token",
      statuses: {
        empty: "Required.",
        "holds a slash": "May not hold “/”.",
        "not UTF-8 or holds a control byte": "Holds a control character.",
        "key too long": "Too long for a key.",
        "key not Base64": "Not Base64 text.",
        "string to sign too long": "Too long: the string to sign would be over its limit.",
        "identifier is the key": "Is the key itself, which the token would show.",
        "not a date": "Pick a date.",
        "not a calendar date": "Not a date of the calendar.",
        "date out of range": "Tokens expire from {first} to {last}.",
        "not a lifetime": "A whole number and s, m, h, d or w, such as 90d.",
        "too late": "Ends after {last}, later than a token can expire.",
      },
      fields: { type: "Type", version: "Version", res: "res", et: "et", method: "Method", sign: "Signature" },
      expired: "expired",
      notExpired: "not expired",
      wellFormed: "Exactly as the platform writes tokens.",
      notWellFormed: "Not as the platform writes tokens:",
      unreadable: "This cannot be read as a token:",
      verdicts: {
        accepted: "Valid: the signature matches, and the token expires {when}.",
        expired: "Expired: the signature matches, but the token expired {when}.",
        signature_mismatch: "Invalid: the signature does not match this key.",
        malformed: "Invalid: not a token as the platform writes it.",
      },
    },
    zh: {
      lang: "zh-CN",
      promise: "全部在本页面内运行：您输入的任何内容都不会被发送或保存。",
      language: "语言",
      compute: "计算令牌",
      type: "应用类型",
      typeNames: { mqtt: "MQTT 设备密码", user: "以用户身份调用 API", group: "以组身份调用 API" },
      productId: "产品 ID",
      deviceName: "设备名称",
      userId: "用户 ID",
      projectId: "项目 ID",
      groupId: "组 ID",
      key: "访问密钥",
      show: "显示",
      hide: "隐藏",
      keyNote: "平台给出的 Base64 文本。仅在本页面打开期间保留。",
      method: "签名方法",
      expiry: "过期时间",
      et: "过期时间",
      byDate: "日期（UTC+8 零点）",
      byLifetime: "从现在起的有效期",
      lifetimeNote: "整数加 s、m、h、d 或 w",
      token: "令牌",
      copy: "复制",
      copied: "已复制。",
      copyFailed: "无法复制：请选中令牌后手动复制。",
      res: "res",
      stringToSign: "待签名字符串",
      expiresAt: "过期于",
      inspect: "解析令牌",
      pasteToken: "令牌",
      verify: "验证令牌",
      statuses: {
        empty: "必填。",
        "holds a slash": "不能包含“/”。",
        "not UTF-8 or holds a control byte": "包含控制字符。",
        "key too long": "密钥过长。",
        "key not Base64": "不是 Base64 文本。",
        "string to sign too long": "过长：待签名字符串将超出上限。",
        "identifier is the key": "与密钥相同，令牌会暴露密钥。",
        "not a date": "请选择日期。",
        "not a calendar date": "不是日历上的日期。",
        "date out of range": "令牌的过期日期须在 {first} 至 {last} 之间。",
        "not a lifetime": "整数加 s、m、h、d 或 w，例如 90d。",
        "too late": "晚于 {last}，超出令牌可表示的过期时间。",
      },
      fields: { type: "类型", version: "版本", res: "res", et: "et", method: "方法", sign: "签名" },
      expired: "已过期",
      notExpired: "未过期",
      wellFormed: "与平台生成的令牌格式完全一致。",
      notWellFormed: "与平台生成的令牌格式不符：",
      unreadable: "无法解析为令牌：",
      verdicts: {
        accepted: "有效：签名匹配，令牌将于 {when} 过期。",
        expired: "已过期：签名匹配，但令牌已于 {when} 过期。",
        signature_mismatch: "无效：签名与此密钥不匹配。",
        malformed: "无效：不是平台生成的令牌格式。",
      },
    },
  };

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
  const fill = (template, values) => template.replace(/\{(\w+)\}/g, (_, name) => values[name]);
  const statusText = (status) =>
    fill(t().statuses[status] ?? status, { first: engine.firstExpiryDate, last: engine.lastExpiryDate });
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
    if (error.status === "empty" && !typedIn.has(id)) {
      return;
    }
    if ($(`${id}-error`)) {
      $(`${id}-error`).textContent = statusText(error.status);
      const input = error.field === "et" ? $($("expiry-by-lifetime").checked ? "lifetime" : "expires") : $(id);
      input.setAttribute("aria-invalid", "true");
    }
    const line = `${t()[error.field] ?? error.field}: ${statusText(error.status)}`;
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
    if (report.problems.length > 0) {
      const problems = add(out, "ul", "");
      for (const problem of report.problems) {
        add(problems, "li", problem);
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
      if (report.verdict === "malformed" && report.problems.length > 0) {
        out.textContent += ` ${report.problems.join(" ")}`;
      }
      out.className = report.valid ? "valid" : "invalid";
    } catch (error) {
      out.textContent = `${t().key}: ${statusText(error.status)}`;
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
