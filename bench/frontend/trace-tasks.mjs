// Reads a Chromium performance trace (the JSON that `browser.stopTracing()` gives) for the page's
// main thread: its tasks, and for the long ones where their time went, from the trace's own events
// (the task's direct children by name) and from the sampling profiler's stacks (self and total time
// per function), so a benchmark can name the stage that sets its longest task.

const TASK_NAMES = new Set(["RunTask", "ThreadControllerImpl::RunTask", "ThreadPool_RunTask"]);

/** The renderer's main thread: the CrRendererMain thread that ran the most task time. */
function mainThread(events) {
  const mains = events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  let best = null;
  let bestTime = -1;
  for (const m of mains) {
    let time = 0;
    for (const e of events) if (e.pid === m.pid && e.tid === m.tid && e.ph === "X" && TASK_NAMES.has(e.name)) time += e.dur ?? 0;
    if (time > bestTime) [best, bestTime] = [m, time];
  }
  return best && { pid: best.pid, tid: best.tid };
}

/** Top-level tasks of the main thread, as {start, dur} in ms on the trace's clock, and the thread. */
export function mainThreadTasks(trace) {
  const events = trace.traceEvents ?? trace;
  const thread = mainThread(events);
  if (!thread) return { tasks: [], thread: null, events };
  const tasks = events
    .filter((e) => e.pid === thread.pid && e.tid === thread.tid && e.ph === "X" && TASK_NAMES.has(e.name))
    .sort((a, b) => a.ts - b.ts);
  // Nested run loops report tasks inside tasks: only the outermost count.
  const top = [];
  let end = -Infinity;
  for (const t of tasks) {
    if (t.ts < end) continue;
    top.push(t);
    end = t.ts + (t.dur ?? 0);
  }
  return { tasks: top, thread, events };
}

/**
 * The longest main-thread task, and the longest once the time its commits waited is taken out: a
 * commit blocks the page's thread until the compositor has taken the frame, which waits for the GPU
 * process to finish drawing the previous one (software GL here), so that part measures drawing.
 */
export function longestTasks(trace) {
  const { tasks, thread, events } = mainThreadTasks(trace);
  if (!thread) return { longest: 0, withoutCommit: 0, commit: 0 };
  const commits = events.filter((e) => e.pid === thread.pid && e.tid === thread.tid && e.ph === "X" && e.name === "Commit");
  let longest = 0;
  let withoutCommit = 0;
  let commit = 0;
  for (const task of tasks) {
    const end = task.ts + task.dur;
    const waited = commits.filter((c) => c.ts >= task.ts && c.ts < end).reduce((sum, c) => sum + c.dur, 0);
    longest = Math.max(longest, task.dur / 1000);
    withoutCommit = Math.max(withoutCommit, (task.dur - waited) / 1000);
    commit = Math.max(commit, waited / 1000);
  }
  return { longest, withoutCommit, commit };
}

function profileSamples(events, thread) {
  const nodes = new Map();
  const samples = [];
  const starts = new Map();
  for (const e of events) {
    if (e.pid !== thread.pid || e.tid !== thread.tid) continue;
    if (e.name === "Profile") starts.set(e.id, e.args?.data?.startTime ?? e.ts);
  }
  const clocks = new Map(starts);
  for (const e of events) {
    if (e.name !== "ProfileChunk" || e.pid !== thread.pid || !clocks.has(e.id)) continue;
    const data = e.args?.data ?? {};
    for (const node of data.cpuProfile?.nodes ?? []) nodes.set(`${e.id}:${node.id}`, { ...node, key: `${e.id}:${node.id}`, parentKey: node.parent === undefined ? null : `${e.id}:${node.parent}` });
    const ids = data.cpuProfile?.samples ?? [];
    const deltas = data.timeDeltas ?? [];
    let clock = clocks.get(e.id);
    ids.forEach((id, i) => {
      clock += deltas[i] ?? 0;
      samples.push({ ts: clock, key: `${e.id}:${id}` });
    });
    clocks.set(e.id, clock);
  }
  samples.sort((a, b) => a.ts - b.ts);
  return { nodes, samples };
}

const frameName = (frame) => {
  const name = frame.functionName || "(anonymous)";
  if (!frame.url) return name;
  const file = frame.url.split("/").pop().split("?")[0];
  return `${name} ${file}:${(frame.lineNumber ?? 0) + 1}`;
};

/**
 * The long tasks (at least `minMs`) with their breakdown: the trace events directly under each task,
 * summed by name, and the functions that took its samples (self time, and total time on the stack).
 */
export function longTaskBreakdown(trace, minMs = 50, top = 10) {
  const { tasks, thread, events } = mainThreadTasks(trace);
  if (!thread) return [];
  const { nodes, samples } = profileSamples(events, thread);
  const own = events.filter((e) => e.pid === thread.pid && e.tid === thread.tid && e.ph === "X" && !TASK_NAMES.has(e.name));
  const long = tasks.filter((t) => t.dur / 1000 >= minMs);
  return long.map((task) => {
    const end = task.ts + task.dur;
    // Direct children: the outermost events inside the task.
    const inside = own.filter((e) => e.ts >= task.ts && e.ts + (e.dur ?? 0) <= end).sort((a, b) => a.ts - b.ts);
    const children = new Map();
    let childEnd = -Infinity;
    for (const e of inside) {
      if (e.ts < childEnd) continue;
      childEnd = e.ts + (e.dur ?? 0);
      const label = e.name === "FunctionCall" && e.args?.data?.functionName ? `FunctionCall ${e.args.data.functionName}` : e.name;
      children.set(label, (children.get(label) ?? 0) + (e.dur ?? 0) / 1000);
    }
    const selfTime = new Map();
    const totalTime = new Map();
    const within = samples.filter((s) => s.ts >= task.ts && s.ts < end);
    within.forEach((s, i) => {
      const next = within[i + 1]?.ts ?? end;
      const ms = Math.max(0, next - s.ts) / 1000;
      let node = nodes.get(s.key);
      if (!node) return;
      selfTime.set(frameName(node.callFrame), (selfTime.get(frameName(node.callFrame)) ?? 0) + ms);
      const seen = new Set();
      while (node) {
        const name = frameName(node.callFrame);
        if (!seen.has(name)) {
          seen.add(name);
          totalTime.set(name, (totalTime.get(name) ?? 0) + ms);
        }
        node = node.parentKey ? nodes.get(node.parentKey) : null;
      }
    });
    const sorted = (map) => [...map.entries()].sort((a, b) => b[1] - a[1]).slice(0, top);
    return {
      startMs: task.ts / 1000,
      durMs: task.dur / 1000,
      children: sorted(children),
      self: sorted(selfTime),
      total: sorted(totalTime).filter(([name]) => !name.startsWith("(root)")),
    };
  });
}

/** Prints the breakdown of each long task, indented under a title. */
export function printLongTasks(title, breakdown, format = (v) => v.toFixed(1)) {
  console.log(`${title}: ${breakdown.length} task(s) of 50 ms or more on the main thread`);
  for (const task of breakdown) {
    console.log(`  task ${format(task.durMs)} ms`);
    console.log(`    trace events: ${task.children.map(([n, ms]) => `${n} ${format(ms)}`).join("; ")}`);
    console.log(`    self:  ${task.self.map(([n, ms]) => `${n} ${format(ms)}`).join("; ")}`);
    console.log(`    total: ${task.total.map(([n, ms]) => `${n} ${format(ms)}`).join("; ")}`);
  }
}

/** The trace categories a drag's late frames are read from: frames, tasks, timers and JS samples. */
export const FRAME_TRACE_CATEGORIES = [
  "devtools.timeline", "disabled-by-default-devtools.timeline.frame", "toplevel", "v8.execute", "blink.user_timing",
  "disabled-by-default-v8.cpu_profiler",
];

/** What a main-thread task was, by its outermost event. */
function taskKind(task) {
  const first = task.children[0]?.[0] ?? "";
  if (/OnHandleReady|HandlePostMessage|Receive mojo/.test(first)) return "answer or message arriving";
  if (/TimerFire/.test(first)) return "timer";
  if (/GC/.test(first)) return "garbage collection";
  if (/performWorkUntilDeadline/.test(first)) return "render run by React's scheduler";
  return "the frame's own work (input, animation frame, style, layout, paint)";
}

/**
 * The frames of the traced stretch that came late: the page's animation frames (the main thread's
 * FireAnimationFrame events; those less than 4 ms apart are one frame) and, for each gap longer than
 * `lateMs`, the longest main-thread task that started inside it, with its kind and the page functions
 * that took most of its samples. A gap with no task of 6 ms or more waited elsewhere (the compositor,
 * the GPU process, or no frame asked).
 */
export function lateFrames(trace, lateMs = 22) {
  const events = trace.traceEvents ?? trace;
  const { thread } = mainThreadTasks(trace);
  if (!thread) return { frames: 0, late: [] };
  const tasks = longTaskBreakdown(trace, 1, 4);
  const starts = events
    .filter((e) => e.pid === thread.pid && e.tid === thread.tid && e.ph === "X" && e.name === "FireAnimationFrame")
    .map((e) => e.ts / 1000)
    .sort((a, b) => a - b);
  const frames = [];
  for (const at of starts) if (frames.length === 0 || at - frames.at(-1) >= 4) frames.push(at);
  const late = [];
  for (let i = 1; i < frames.length; i += 1) {
    const gap = frames[i] - frames[i - 1];
    if (gap <= lateMs) continue;
    const inside = tasks.filter((t) => t.startMs >= frames[i - 1] + 1 && t.startMs < frames[i] - 1);
    const longest = inside.sort((a, b) => b.durMs - a.durMs)[0];
    const task = longest && longest.durMs >= 6
      ? {
          kind: taskKind(longest),
          durMs: longest.durMs,
          // Where its samples stood (own time), past the engine's unattributed time.
          functions: longest.self.filter(([name]) => !/^\((program|root|idle)\)/.test(name)).slice(0, 4).map(([name, ms]) => `${name.replace(/ \S+:\d+$/, "")} ${ms.toFixed(0)}`),
        }
      : null;
    late.push({ atMs: frames[i - 1] - frames[0], gapMs: gap, task });
  }
  return { frames: frames.length, late };
}

/** Prints the late frames of `lateFrames` counted by the kind of task that held them, then the first `shown`. */
export function printLateFrames(title, result, shown = 12) {
  console.log(`  ${title}: ${result.frames} frames, ${result.late.length} more than a frame late (tracing slows the page: tasks run longer than untraced)`);
  const kinds = new Map();
  for (const frame of result.late) {
    const kind = frame.task?.kind ?? "no main-thread task of 6 ms or more";
    kinds.set(kind, [...(kinds.get(kind) ?? []), frame.task ? frame.task.durMs.toFixed(0) : "-"]);
  }
  for (const [kind, durations] of kinds) console.log(`    ${kind}: ${durations.length} (longest task ms: ${durations.join(" ")})`);
  for (const frame of result.late.slice(0, shown)) {
    const task = frame.task ? `${frame.task.kind} ${frame.task.durMs.toFixed(0)} ms (own ms: ${frame.task.functions.join(", ")})` : "-";
    console.log(`    at ${frame.atMs.toFixed(0).padStart(5)} ms +${frame.gapMs.toFixed(0).padStart(3)} ms  ${task}`);
  }
}
