// Assembles the web build's two products from the compiled engine: the npm package's folder and
// the self-contained page. Run by the build:
//   node assemble.mjs <web source folder> <translations folder> <compiled engine .cjs> <its .wasm>
//                     <version> <LICENSE> <package folder to write> <page file to write>
import { createHash } from "node:crypto";
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateRawSync } from "node:zlib";

const [source, translations, engineJs, engineWasm, version, license, packageDir, pageFile] = process.argv.slice(2);
const read = (path) => readFileSync(path, "utf8");

// The package: entries for Node.js (CommonJS, and ES modules over it) and for browsers and
// bundlers (ES modules), the shared wrapper and the engine's glue in both module forms, made
// from the one source of each, and the wasm.
rmSync(packageDir, { recursive: true, force: true });
mkdirSync(packageDir, { recursive: true });
for (const name of ["index.cjs", "index.mjs", "browser.mjs", "index.d.ts", "README.md"]) {
  copyFileSync(join(source, "package", name), join(packageDir, name));
}
writeFileSync(join(packageDir, "package.json"), read(join(source, "package", "package.json.in")).replace("@VERSION@", version));
const wrapper = read(join(source, "js", "token-engine.js"));
writeFileSync(join(packageDir, "token-engine.cjs"), wrapper);
writeFileSync(join(packageDir, "token-engine.mjs"), `${wrapper}\nexport const { TokenError, wrap, engineFactory } = MiravelTokenApi;\n`);
copyFileSync(engineJs, join(packageDir, "miraveltoken-wasm.cjs"));
writeFileSync(join(packageDir, "miraveltoken-wasm.mjs"), `${read(engineJs)}\nexport default createMiravelTokenModule;\n`);
copyFileSync(engineWasm, join(packageDir, "miraveltoken.wasm"));
copyFileSync(license, join(packageDir, "LICENSE"));

// The page: every script and style inlined, each allowed by its hash in the page's own
// Content-Security-Policy, which allows nothing else: no connection, no other script, no frame.
// The wasm travels compressed and Base64-encoded in a data block, which the page inflates itself.
const scripts = [
  read(engineJs),
  read(join(source, "js", "token-engine.js")),
  // The problems in Chinese: the one translation of the engine's table, which the dialog's
  // resources are made from as well.
  `const problemTranslations = ${JSON.stringify({ zh: Object.fromEntries(JSON.parse(read(join(translations, "zh-CN.json"))).problems) })};`,
  ...["en", "zh"].map((language) => read(join(source, "page", "lang", `${language}.js`))),
  read(join(source, "page", "page.js")),
];
const style = read(join(source, "page", "page.css"));
const hash = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;
const policy = [
  "default-src 'none'",
  `script-src ${scripts.map(hash).join(" ")} 'wasm-unsafe-eval'`,
  `style-src ${hash(style)}`,
  "connect-src 'none'",
  "form-action 'none'",
  "base-uri 'none'",
].join("; ");
const wasm = deflateRawSync(readFileSync(engineWasm), { level: 9 }).toString("base64");
// A script's text may not close its own element.
for (const script of scripts) {
  if (/<\/script/i.test(script)) {
    throw new Error("a script holds </script, which would end its element early");
  }
}
const page = read(join(source, "page", "page.html"))
  .replace("@POLICY@", () => policy)
  .replace("@VERSION@", () => version)
  .replace("@STYLE@", () => `<style>${style}</style>`)
  .replace("@WASM@", () => wasm)
  .replace("@SCRIPTS@", () => scripts.map((script) => `<script>${script}</script>`).join("\n"));
writeFileSync(pageFile, page);
// The page is one download for people who want a token once: it stays within 150 KB.
const budget = 150_000;
const size = Buffer.byteLength(page);
console.log(`${pageFile}: ${size.toLocaleString("en")} bytes, budget ${budget.toLocaleString("en")}, ${(budget - size).toLocaleString("en")} left`);
if (size > budget) {
  rmSync(pageFile);
  throw new Error(`the page is over its budget of ${budget} bytes`);
}
