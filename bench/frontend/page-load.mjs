// Page-load benchmark of browser mode: navigation to the header painted and to the reopened project
// shown, p50 and p95 over RUNS reloads, beside a blank document served by the same server (the page
// icon); and the sizes of the entry module and of all embedded assets. Figures are printed only.
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { core, launchBrowser, root, startServer, tempDir } from "../../tests/browser/harness.mjs";

const runs = Number(process.env.RUNS ?? 20);
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const summary = (name, values) =>
  console.log(`${name.padEnd(36)} p50 ${percentile(values, 50).toFixed(1).padStart(7)} ms   p95 ${percentile(values, 95).toFixed(1).padStart(7)} ms   (n=${values.length})`);

const data = tempDir("bench-data");
const project = tempDir("bench-project");
core(data, "project_open", { path: project, mode: "normal" });
const server = await startServer(data);
const origin = new URL(server.url).origin;
const browser = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 1440, height: 870 } });
const page = await context.newPage();
await page.goto(server.url);
await page.getByText("Current project:").waitFor();

const header = [];
const reopened = [];
const blank = [];
for (let i = 0; i < runs; i += 1) {
  const start = Date.now();
  await page.goto(`${origin}/`, { waitUntil: "commit" });
  await page.getByTestId("app-header").waitFor();
  header.push(Date.now() - start);
  await page.getByText("Current project:").waitFor();
  reopened.push(Date.now() - start);

  const blankStart = Date.now();
  await page.goto(`${origin}/corvantiline-icon.png`, { waitUntil: "load" });
  blank.push(Date.now() - blankStart);
}
await browser.close();
await server.stop();

console.log(`browser mode page load over ${runs} reloads (Chromium, 1440x870, one project in the history)`);
summary("blank document (page icon), load", blank);
summary("navigation to header painted", header);
summary("navigation to reopened project shown", reopened);

const dist = join(root, "frontend", "dist");
const files = readdirSync(join(dist, "assets")).map((name) => ({ name, size: statSync(join(dist, "assets", name)).size }));
const entry = files.filter((f) => /^index-.*\.js$/.test(f.name)).sort((a, b) => b.size - a.size)[0];
const total = files.reduce((sum, f) => sum + f.size, 0) + statSync(join(dist, "index.html")).size;
console.log(`entry module ${entry.name}: ${(entry.size / 1024).toFixed(1)} KiB uncompressed`);
console.log(`all assets: ${files.length + 1} files, ${(total / 1024).toFixed(1)} KiB uncompressed`);
