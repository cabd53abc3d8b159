// @open-rpc/test-coverage's examples rule, run by the tool's own loop over
// the engine's standard input and output: the tool speaks HTTP only, so its
// transport here is a function that writes each call as one line to an
// engine it started and resolves with the answer of the same id.
//
//     node run.js DOCUMENT ENGINE CACHE-DIR MODELS-DIR [SKIP,...]
"use strict";
const { spawn } = require("child_process");
const Module = require("module");

// The tool's loop loads its other rule, which builds params with
// json-schema-faker; that rule is not run here, so the faker is never asked for.
const resolve = Module._resolveFilename;
Module._resolveFilename = function (request, ...rest) {
  return request === "json-schema-faker" ? require.resolve("./unused-faker.js") : resolve.call(this, request, ...rest);
};

const coverage = require("@open-rpc/test-coverage/build/coverage").default;
const ExamplesRule = require("@open-rpc/test-coverage/build/rules/examples-rule").default;
const { parseOpenRPCDocument } = require("@open-rpc/schema-utils-js");

function stdioTransport(engine, args) {
  const child = spawn(engine, args, { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = new Map();
  let buffer = "";
  let next = 0;
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    let end;
    while ((end = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + 1);
      if (!line.trim()) continue;
      const message = JSON.parse(line);
      // Notifications ($/progress) carry a method and no answer.
      if (message.method === undefined && waiting.has(message.id)) {
        waiting.get(message.id)(message);
        waiting.delete(message.id);
      }
    }
  });
  child.on("exit", () => {
    for (const [, answer] of waiting) answer({ error: { code: 0, message: "the engine ended" } });
    waiting.clear();
  });
  const transport = (url, method, params) =>
    new Promise((answer) => {
      next += 1;
      waiting.set(next, answer);
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: next, method, params }) + "\n");
    });
  transport.close = () => new Promise((done) => { child.on("exit", done); child.stdin.end(); });
  return transport;
}

class Findings {
  onBegin() {}
  onTestBegin() {}
  onTestEnd(options, call) {
    if (!call.valid) console.log(`${call.methodName}: ${call.title}: ${call.reason || call.requestError || "no answer"}`);
  }
  onEnd(options, calls) {
    const failed = calls.filter((c) => !c.valid).length;
    console.log(`${calls.length - failed} passed, ${failed} failed`);
  }
}

async function main([document, engine, cache, models, skip]) {
  const openrpcDocument = await parseOpenRPCDocument(document);
  const transport = stdioTransport(engine, ["--cache-dir", cache, "--models-dir", models]);
  let calls;
  try {
    calls = await coverage({
      openrpcDocument,
      transport,
      reporters: [new Findings()],
      rules: [new ExamplesRule()],
      skip: skip ? skip.split(",") : [],
      only: [],
    });
  } finally {
    await transport.close();
  }
  process.exitCode = calls.length > 0 && calls.every((c) => c.valid) ? 0 : 1;
}

main(process.argv.slice(2)).catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
