// miraveltoken for Node.js: the token engine compiled to WebAssembly.
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const createMiravelTokenModule = require("./miraveltoken-wasm.cjs");
const { TokenError, wrap } = require("./token-engine.cjs");

export { TokenError };

/** Loads the engine; every function of the object it resolves to is synchronous. */
export async function createTokenEngine() {
  const wasmBinary = await readFile(new URL("./miraveltoken.wasm", import.meta.url));
  return wrap(await createMiravelTokenModule({ wasmBinary }));
}
