// A stand-in for `corvantiline --serve` on machines whose build has no browser mode yet: serves
// frontend/dist and answers /invoke and /invoke/stream through `corvantiline-core --session`, one
// command at a time. Usage: node standin-serve.mjs CORE_BINARY DATA_DIR DIST_DIR
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { createInterface } from "node:readline";

const [core, dataDir, dist] = process.argv.slice(2);
const session = spawn(core, ["--data-dir", dataDir, "--session"], { stdio: ["pipe", "pipe", "inherit"] });
const answers = createInterface({ input: session.stdout });
const waiting = [];
answers.on("line", (line) => waiting.shift()?.(JSON.parse(line)));
let chain = Promise.resolve();
const camel = (args) =>
  Object.fromEntries(Object.entries(args ?? {}).map(([k, v]) => [k.replace(/_([a-z0-9])/g, (_m, c) => c.toUpperCase()), v]));
function run(command, args) {
  const next = chain.then(
    () =>
      new Promise((resolve) => {
        waiting.push(resolve);
        session.stdin.write(`${JSON.stringify({ command, args: camel(args) })}\n`);
      }),
  );
  chain = next.catch(() => {});
  return next;
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".png": "image/png" };
const token = randomBytes(16).toString("hex");
const server = createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  if (req.method === "POST" && (url.pathname === "/invoke" || url.pathname === "/invoke/stream")) {
    let body = "";
    for await (const chunk of req) body += chunk;
    const { cmd, args } = JSON.parse(body);
    const answer = await run(cmd, args);
    if (url.pathname === "/invoke") {
      res.writeHead("ok" in answer ? 200 : 500, { "Content-Type": "application/json" });
      res.end(JSON.stringify("ok" in answer ? answer.ok : { error: answer.error }));
    } else {
      res.writeHead(200, { "Content-Type": "application/x-ndjson" });
      res.end(`${JSON.stringify("ok" in answer ? { type: "result", payload: answer.ok } : { type: "error", payload: answer.error })}\n`);
    }
    return;
  }
  let path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
  if (path === "" || path.includes("..")) path = "index.html";
  let bytes;
  try {
    bytes = await readFile(join(dist, path));
  } catch {
    path = "index.html";
    bytes = await readFile(join(dist, path));
  }
  res.writeHead(200, { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream" });
  res.end(bytes);
});
server.listen(0, "127.0.0.1", () => {
  console.log(`http://127.0.0.1:${server.address().port}/?token=${token}`);
});
process.on("SIGTERM", () => {
  session.kill();
  process.exit(0);
});
