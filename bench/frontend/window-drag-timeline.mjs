// The Data Explorer's brush dragged in the real window (no web driver: the X pointer moves, through
// xdotool) while WebKit's own remote inspector records its Timeline and a mutation observer in the page
// counts what each drag changes. Prints WebKit's records by kind (rendering frames, style recalcs,
// layouts and their roots, paints), the painted rectangles by size with the pixels painted in all, and
// the page's changed nodes by where they sit. This WebKit gives the records no times: counts and areas
// are what it tells. Run by bench/run-window-drag-timeline (the window already open on its project).
//
//   node window-drag-timeline.mjs WS_URL DISPLAY
//   CSS='…' adds a style sheet first (what a view's repaint costs is then the difference it makes);
//   MODE, FRAMES, PROFILE and STACKS: see bench/run-window-drag-timeline
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";

const [url, display] = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const pointer = (...args) => execFileSync("xdotool", args.map(String), { env: { ...process.env, DISPLAY: display } });
// The WebSocket client bundled with the browser tests' playwright-core: a sampling profile arrives in one
// message larger than Node's own client takes.
const { ws: WS } = createRequire(new URL("../../frontend/package.json", import.meta.url))("playwright-core/lib/utilsBundle");
const socket = new WS(url, { maxPayload: 1 << 30 });
let target = null;
let nextId = 0;
const pending = new Map();
const records = [];
const profile = [];

// Commands go to the page's target inside the inspector's connection.
const send = (method, params = {}) =>
  new Promise((resolve) => {
    const inner = ++nextId;
    pending.set(inner, resolve);
    const message = JSON.stringify({ id: inner, method, params });
    socket.send(JSON.stringify({ id: ++nextId, method: "Target.sendMessageToTarget", params: { targetId: target, message } }));
  });
const evaluate = async (expression) => (await send("Runtime.evaluate", { expression, returnByValue: true })).result?.result?.value;

socket.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (message.method === "Target.targetCreated" && !target) {
    target = message.params.targetInfo.targetId;
    main().then(() => process.exit(0), (error) => { console.error(error); process.exit(1); });
  } else if (message.method === "Target.dispatchMessageFromTarget") {
    const inner = JSON.parse(message.params.message);
    if (inner.id && pending.has(inner.id)) {
      pending.get(inner.id)(inner);
      pending.delete(inner.id);
    } else if (inner.method === "Timeline.eventRecorded") records.push(inner.params.record);
    else if (inner.method === "ScriptProfiler.trackingComplete") profile.push(inner.params);
  }
};
socket.onerror = (event) => { console.error("inspector:", event.message); process.exit(1); };

const handleQuery = `document.querySelector('[data-testid="overview-brush-left-handle"]')`;
const watchMutations = `(() => {
  window.__mutations = new Map();
  const where = (node) => {
    const start = node.nodeType === 1 ? node : node.parentElement;
    let element = start, id = null;
    while (element && !id) { id = element.getAttribute?.("data-testid"); element = element.parentElement; }
    const r = start?.getBoundingClientRect?.();
    return (id ?? "?") + " <" + (start?.tagName ?? "") + "> " + (r ? Math.round(r.x) + "," + Math.round(r.y) + " " + Math.round(r.width) + "x" + Math.round(r.height) : "");
  };
  window.__observer = new MutationObserver((list) => {
    for (const m of list) {
      const key = m.type + (m.attributeName ? ":" + m.attributeName : "") + " " + where(m.target);
      window.__mutations.set(key, (window.__mutations.get(key) ?? 0) + 1);
    }
  });
  window.__observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  let first = true;
  window.__resized = new Map();
  window.__ro = new ResizeObserver((entries) => {
    if (first) { first = false; return; }
    for (const e of entries) {
      const key = "resize " + where(e.target) + " -> " + Math.round(e.contentRect.width) + "x" + Math.round(e.contentRect.height);
      window.__resized.set(key, (window.__resized.get(key) ?? 0) + 1);
    }
  });
  for (const el of document.querySelectorAll("*")) window.__ro.observe(el);
})()`;

async function main() {
  for (let i = 0; i < 600 && !(await evaluate(`Boolean(${handleQuery})`)); i += 1) await sleep(200);
  if (process.env.CSS) await evaluate(`document.head.append(Object.assign(document.createElement("style"), { textContent: ${JSON.stringify(process.env.CSS)} }))`);
  await sleep(3000);
  // Where the page's origin lies on the screen: the pointer moved to a known place, read back by the page.
  await evaluate(`addEventListener("mousemove", (e) => { window.__at = [e.clientX, e.clientY]; })`);
  for (let i = 0; i < 50 && !(await evaluate("Boolean(window.__at)")); i += 1) {
    pointer("mousemove", 700, 500);
    await sleep(100);
    pointer("mousemove", 701, 501);
    await sleep(200);
  }
  const [clientX, clientY] = await evaluate("window.__at");
  const [hx, hy] = await evaluate(`(() => { const r = ${handleQuery}.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
  const x = Math.round(701 - clientX + hx);
  const y = Math.round(501 - clientY + hy);
  console.log(`viewport ${await evaluate("`${innerWidth} x ${innerHeight}`")}`);

  if (process.env.PROFILE) await send("ScriptProfiler.startTracking", { includeSamples: true });
  await send("Timeline.enable");
  await send("Timeline.setInstruments", { instruments: ["Timeline"] });
  await send("Timeline.start", { maxCallStackDepth: 4 });
  await evaluate(process.env.PROFILE ? "window.__mutations = new Map(); window.__resized = new Map(); window.__observer = { disconnect() {} }" : watchMutations);
  await sleep(300);
  // The benchmark's gesture: a handle dragged back and forth for 3 s, a move every 50 ms.
  const start = Date.now();
  const mode = process.env.MODE ?? "drag";
  pointer("mousemove", x, y);
  await sleep(50);
  if (mode === "drag") pointer("mousedown", 1);
  for (let step = 1; Date.now() - start < 3000; step += 1) {
    if (mode !== "idle") pointer("mousemove", Math.round(x + 60 * Math.sin(step / 8)), y + (mode === "hover" ? 200 : 0));
    await sleep(50);
  }
  if (mode === "drag") pointer("mouseup", 1);
  await sleep(800);
  await send("Timeline.stop");
  if (process.env.PROFILE) { await send("ScriptProfiler.stopTracking"); for (let i = 0; i < 50 && profile.length === 0; i += 1) await sleep(100); reportProfile(); }
  const mutations = JSON.parse(await evaluate("JSON.stringify([...window.__mutations, ...window.__resized].sort((a, b) => b[1] - a[1]).slice(0, 400))"));
  await evaluate("window.__observer.disconnect()");
  await sleep(1000);
  report(mutations);
}

function report(mutations) {
  const flat = (record, out = []) => {
    out.push(record);
    for (const child of record.children ?? []) flat(child, out);
    return out;
  };
  const all = records.flatMap((record) => flat(record));
  const count = (items) => [...items.reduce((m, k) => m.set(k, (m.get(k) ?? 0) + 1), new Map())].sort((a, b) => b[1] - a[1]);
  const box = (quad) => [Math.min(quad[0], quad[6]), Math.min(quad[1], quad[3]), Math.max(quad[2], quad[4]), Math.max(quad[5], quad[7])];
  const size = ([l, t, r, b]) => `${Math.round(r - l)}x${Math.round(b - t)}`;
  console.log("WebKit's records during the drag:");
  for (const [type, n] of count(all.map((r) => r.type))) console.log(`  ${type.padEnd(28)} ${String(n).padStart(6)}`);
  const paints = all.filter((r) => r.type === "Paint" && r.data?.clip?.length === 8).map((r) => box(r.data.clip));
  const pixels = paints.reduce((sum, [l, t, r, b]) => sum + (r - l) * (b - t), 0);
  console.log(`paints: ${paints.length}, ${(pixels / 1e6).toFixed(1)} Mpx in all; by size: ${count(paints.map(size)).slice(0, 10).map(([k, n]) => `${k} ×${n}`).join(", ")}`);
  if (process.env.FRAMES) {
    const describe = (r) => {
      const d = r.data ?? {};
      if (r.type === "Paint" && d.clip?.length === 8) return "PAINT[" + box(d.clip).map(Math.round).join(",") + "]";
      if (r.type === "Layout") return "Layout" + (d.root?.length === 8 ? "[" + box(d.root).map(Math.round).join(",") + "]" : "");
      if (r.type === "EventDispatch") return "ev:" + d.type;
      if (r.type === "ObserverCallback") return "obs:" + d.type;
      if (r.type === "FunctionCall") return "fn:" + (d.functionName || "") + "@" + String(d.scriptName ?? "").split("/").pop() + ":" + (d.scriptLine ?? "");
      if (r.type === "TimerFire") return "timer";
      return r.type;
    };
    const frames = records.filter((r) => r.type === "RenderingFrame");
    const others = records.filter((r) => r.type !== "RenderingFrame");
    console.log(`top-level records: ${records.length}, frames ${frames.length}; top-level non-frame kinds: ${count(others.map((r) => r.type)).map(([k, n]) => k + "×" + n).join(" ")}`);
    for (const r of records) {
      const kids = flat(r).slice(1).map(describe).filter((t) => !/^(TimerInstall|TimerRemove|ScheduleStyleRecalculation|InvalidateLayout|RequestAnimationFrame)$/.test(t));
      const summary = [...kids.reduce((m, k) => m.set(k, (m.get(k) ?? 0) + 1), new Map())].map(([k, n]) => n > 1 ? k + "×" + n : k).join(" ");
      console.log(`  ${r.type}: ${summary}`.slice(0, 600));
    }
  }
  console.log("paint sequence (l,t,r,b):");
  console.log("  " + paints.map((b) => b.map(Math.round).join(",")).join("  "));
  const roots = all.filter((r) => r.type === "Layout" && r.data?.root?.length === 8).map((r) => box(r.data.root).map(Math.round).join(","));
  console.log(`layout roots (left,top,right,bottom): ${count(roots).slice(0, 8).map(([k, n]) => `${k} ×${n}`).join("; ")}`);
  console.log("nodes the page changed, by test id, tag and place:");
  for (const [key, n] of mutations) console.log(`  ${String(n).padStart(5)}  ${key}`);
}

function reportProfile() {
  const traces = profile[0]?.samples?.stackTraces ?? [];
  console.log(`profile: ${traces.length} samples`);
  const self = new Map(), total = new Map();
  const name = (f) => `${f.name || "(anon)"} ${String(f.url ?? "").split("/").pop()}:${f.line}`;
  for (const t of traces) {
    const frames = t.stackFrames ?? [];
    if (frames.length === 0) continue;
    const top = name(frames[0]);
    self.set(top, (self.get(top) ?? 0) + 1);
    for (const key of new Set(frames.map(name))) total.set(key, (total.get(key) ?? 0) + 1);
  }
  const show = (m, n) => [...m].sort((a, b) => b[1] - a[1]).slice(0, n).forEach(([k, v]) => console.log(`  ${String(v).padStart(6)}  ${k}`));
  for (const needle of (process.env.STACKS ?? "scrollTo,getBoundingClientRect").split(",")) {
    const stacks = new Map();
    for (const t of traces) {
      const frames = t.stackFrames ?? [];
      const i = frames.findIndex((f) => f.name === needle);
      if (i < 0) continue;
      const key = frames.slice(i, i + 14).map((f) => `${f.name || "(anon)"}:${f.line}`).join(" < ");
      stacks.set(key, (stacks.get(key) ?? 0) + 1);
    }
    console.log(`stacks through ${needle}:`); show(stacks, 6);
  }
  console.log("self:"); show(self, Number(process.env.PROFILE_TOP ?? 40));
  console.log("total:"); show(total, Number(process.env.PROFILE_TOP ?? 60));
}
