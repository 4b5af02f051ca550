// miraveltoken for Node.js: the token engine compiled to WebAssembly. index.mjs gives the same
// functions to ES modules, so that a program that mixes both has one TokenError.
"use strict";
const { readFile } = require("node:fs/promises");
const { join } = require("node:path");
const createMiravelTokenModule = require("./miraveltoken-wasm.cjs");
const { TokenError, engineFactory } = require("./token-engine.cjs");

module.exports = {
  TokenError,
  /** Loads an engine; every function of the object it resolves to is synchronous. */
  createTokenEngine: engineFactory(createMiravelTokenModule, () => readFile(join(__dirname, "miraveltoken.wasm"))),
};
