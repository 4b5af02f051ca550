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
      // Short texts beside the form's inputs, by problem code; any other code shows the engine's text.
      statuses: {
        empty_identifier: "Required.",
        empty_key: "Required.",
        identifier_has_slash: "May not hold “/”.",
        identifier_not_text: "Holds a control character.",
        key_too_long: "Too long for a key.",
        key_not_base64: "Not Base64 text.",
        string_to_sign_too_long: "Too long: the string to sign would be over its limit.",
        identifier_is_key: "Is the key itself, which the token would show.",
        not_a_date: "Pick a date.",
        date_impossible: "Not a date of the calendar.",
        date_out_of_range: "Tokens expire from {first_date} to {last_date}.",
        not_a_lifetime: "A whole number and s, m, h, d or w, such as 90d.",
        lifetime_too_late: "Ends after {last_date}, later than a token can expire.",
      },
      // English problems are the engine's own texts.
      problems: {},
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
        empty_identifier: "必填。",
        empty_key: "必填。",
        identifier_has_slash: "不能包含“/”。",
        identifier_not_text: "包含控制字符。",
        key_too_long: "密钥过长。",
        key_not_base64: "不是 Base64 文本。",
        string_to_sign_too_long: "过长：待签名字符串将超出上限。",
        identifier_is_key: "与密钥相同，令牌会暴露密钥。",
        not_a_date: "请选择日期。",
        date_impossible: "不是日历上的日期。",
        date_out_of_range: "令牌的过期日期须在 {first_date} 至 {last_date} 之间。",
        not_a_lifetime: "整数加 s、m、h、d 或 w，例如 90d。",
        lifetime_too_late: "晚于 {last_date}，超出令牌可表示的过期时间。",
      },
      // Every problem code the engine gives, with the values its English text names.
      problems: {
        ok: "{subject}没有问题",
        unknown_type: "{subject}未知的类型：可用 {types}",
        unknown_method: "{subject}未知的签名方法：可用 {methods}",
        empty_identifier: "{subject}为空",
        empty_key: "{subject}为空",
        identifier_has_slash: "{subject}包含斜杠（“/”），会使资源路径产生歧义",
        identifier_not_text: "{subject}不是 UTF-8 文本或包含控制字符，例如换行符",
        key_too_long: "{subject}密钥过长：密钥最多 {max_key_text} 个 Base64 字符（{max_key_bytes} 字节）",
        key_not_base64: "{subject}密钥不是 Base64 文本：只能包含 A-Z、a-z、0-9、“+”和“/”，长度为 4 的倍数，“=”只能作为末尾的填充",
        string_to_sign_too_long: "{subject}待签名字符串过长：最多 {max_string_to_sign} 字节",
        buffer_too_small: "{subject}缓冲区过小",
        null_argument: "{subject}参数为空指针",
        identifier_is_key: "{subject}标识与密钥相同，任何读到令牌的人都会看到密钥；密钥应填在密钥一栏",
        not_a_date: "{subject}不是日期：请写成 YYYY-MM-DD",
        date_impossible: "{subject}不是日历上的日期",
        date_out_of_range: "{subject}日期超出范围：令牌的过期日期须在 {first_date} 至 {last_date} 之间",
        not_a_lifetime: "{subject}不是有效期：整数加 s、m、h、d 或 w，例如 90d",
        lifetime_too_late: "{subject}过晚：晚于 {last_date}，超出令牌可表示的过期时间",
        not_seconds: "{subject}不是 0 到 4294967295 之间的秒数",
        unknown_expiry_form: "{subject}没有这种过期时间写法：请用日期、有效期或秒数",
        empty_token: "{subject}令牌为空",
        token_not_utf8: "{subject}令牌不是 UTF-8 文本：第 {at} 个字节不合规",
        token_in_quotes: "{subject}令牌带有引号，引号不属于令牌：请去掉",
        text_before_token: "{subject}令牌从“version=”开始；请去掉它前面的内容：{value}",
        two_tokens: "{subject}给出了两个令牌（第二个从第 {at} 个字节开始）：请一次只给一个",
        not_a_field: "{subject}第 {number} 部分不是字段：没有“=”",
        unknown_field: "{subject}不是令牌的字段；令牌的字段为 {token_fields}",
        repeated_field: "{subject}出现了不止一次",
        missing_field: "{subject}缺失",
        fields_out_of_order: "{subject}字段顺序不对：令牌依次为 {token_fields}",
        plus_in_field: "{subject}包含“+”，令牌总会将其转义（写作 %2B；空格写作 %20）：以“+”表示空格来自表单编码，而不是令牌的生成方",
        broken_escape: "{subject}% 转义不完整：“%”后须跟两个十六进制数字",
        unknown_version: "{subject}不是本系统签名所用的版本",
        signature_length: "{subject}有 {number} 个字符，而令牌的签名方法生成 {expected} 个字符的签名",
        signature_not_base64: "{subject}不是规范的 Base64 文本",
        unknown_resource: "{subject}不符合 products/…/devices/…、userid/… 或 projectid/…/groupid/… 中的任何一种形式",
        version_mismatch: "{subject}与 res 不符：各类型的版本为 {versions}",
        identifier_white_space: "{subject}首尾有空白，本系统签名前会将其去掉",
        escape_in_small_letters: "{subject}第 {at} 个字节处的 {value} 是小写的转义：令牌写作 {written}",
        not_escaped: "{subject}第 {at} 个字节处的 {value} 没有转义：令牌写作 {written}",
        needless_escape: "{subject}第 {at} 个字节处的 {value} 是 {written} 的转义，令牌会直接写出它",
        et_leading_zeros: "{subject}有前导零：令牌写作 {written}",
        written_otherwise: "{subject}第 {at} 个字节处的 {value} 与令牌在该处的内容不同",
        more_problems: "{subject}另有 {number} 个同类问题",
        malformed: "{subject}不是格式规范的令牌",
        wrong_type: "{subject}是另一种类型的令牌",
        method_not_allowed: "{subject}使用了不允许的签名方法",
        no_key: "{subject}该范围没有已知的密钥",
        signature_mismatch: "{subject}签名与密钥不匹配",
        expired: "{subject}已过期",
        not_a_string: "{subject}不是字符串",
        not_whole_seconds: "{subject}不是自 1970-01-01 00:00 UTC 起的整秒数",
        too_large: "{subject}过大，超出引擎的内存",
        not_a_request: "{subject}不是请求：请按名称给出各字段",
        unknown_name: "{subject}没有这个名称",
        not_a_list: "{subject}不是名称列表",
        lookup_failed: "{subject}密钥查找给出的既不是密钥也不是空，因此不接受任何令牌",
        struct_size: "{subject}结构体的 size 成员小于其第一个版本",
        expiry_twice: "{subject}过期时间给了两次：请只给 et 或过期日期之一",
        not_a_count: "{subject}不是大于等于 1 的整数",
        no_expiry: "{subject}没有给出过期时间：请给出 et 或过期日期",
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
