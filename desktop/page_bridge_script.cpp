/*
 * Holds two scripts as raw string text for the page to run, each ending early when its own message
 * handler is absent from `window.webkit`. In the first, a call leaves as one JSON string through
 * `post`, while channel messages come in separately through `deliver`, which counts them per
 * channel. The answer names how many messages each channel was sent, and `call` settles only once
 * `deliver` has counted that many. The second script shares no state with the first and only posts
 * outward.
 */
#include "desktop/page_bridge_script.h"

namespace corv::desktop {

// A count is raised before the handler runs and a handler's exception is caught, so a throwing
// handler can't leave a call waiting. With `asText`, the answer
// {"ok":true,"channels":{"3":2},"value":[1]} is cut at the first ANSWER_VALUE: the head, closed
// with an added brace, parses to the counts, and [1] is returned once channel 3 has had two
// messages. The shell's text must therefore match ANSWER_HEAD and ANSWER_VALUE byte for byte;
// otherwise, as for failures, the whole answer is parsed. Releasing channels waits for `finally`,
// because `deliver` drops messages for an id no longer in the map.
const std::string_view kPageBridgeScript = R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.corvantiline;
  if (!handler || window.__CORVANTILINE__) return;
  const post = handler.postMessage.bind(handler);
  let nextId = 1;
  const channels = new Map();

  class Channel {
    #id = nextId++;
    constructor(onmessage) {
      this.onmessage = typeof onmessage === "function" ? onmessage : null;
      channels.set(this.#id, { channel: this, received: 0, waiters: [] });
    }
    get id() { return this.#id; }
    toJSON() { return "__CHANNEL__:" + this.#id; }
  }

  function deliver(id, text) {
    const entry = channels.get(id);
    if (!entry) return false;
    entry.received += 1;
    let message = text;
    try { message = JSON.parse(text); } catch (_) {}
    try { if (entry.channel.onmessage) entry.channel.onmessage(message); } catch (error) { console.error(error); }
    entry.waiters = entry.waiters.filter((w) => (entry.received >= w.count ? (w.resolve(), false) : true));
    return true;
  }

  function received(id, count) {
    const entry = channels.get(id);
    if (!entry || entry.received >= count) return Promise.resolve();
    return new Promise((resolve) => entry.waiters.push({ count, resolve }));
  }

  // The shell's reply puts the channels' counts first and the answer's JSON text last.
  const ANSWER_HEAD = '{"ok":true,"channels":{';
  const ANSWER_VALUE = '},"value":';

  // One call; `asText` answers the value's JSON text as the shell sent it, unparsed.
  async function call(cmd, args, asText) {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const used = [];
    if (!bytes && args && typeof args === "object") {
      for (const value of Object.values(args)) if (value instanceof Channel) used.push(value.id);
    }
    const message = { cmd: String(cmd), bytes };
    if (!bytes && args !== undefined) message.args = JSON.stringify(args);
    try {
      const text = await post(JSON.stringify(message));
      const split = asText && text.startsWith(ANSWER_HEAD) ? text.indexOf(ANSWER_VALUE) : -1;
      const reply = split < 0 ? JSON.parse(text) : JSON.parse(text.slice(0, split + 1) + "}");
      const counts = reply.channels || {};
      await Promise.all(Object.keys(counts).map((id) => received(Number(id), counts[id])));
      if (split >= 0) return text.slice(split + ANSWER_VALUE.length, -1);
      if (reply.ok) return asText ? JSON.stringify(reply.value) : reply.value;
      throw reply.error;
    } finally {
      // A menu item keeps its channel as its action for as long as the page lives.
      if (!message.cmd.startsWith("plugin:menu|")) for (const id of used) channels.delete(id);
    }
  }
  const invoke = (cmd, args) => call(cmd, args, false);
  const invokeText = (cmd, args) => call(cmd, args, true);

  // What the page registers to run before the window closes; the shell waits for them (bounded).
  const closeHandlers = [];
  function onBeforeClose(handler) {
    if (typeof handler === "function") closeHandlers.push(handler);
  }
  async function beforeClose() {
    await Promise.allSettled(closeHandlers.map((handler) => Promise.resolve().then(handler)));
    return true;
  }

  Object.defineProperty(window, "__CORVANTILINE_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__CORVANTILINE_BEFORE_CLOSE__", { value: beforeClose });
  Object.defineProperty(window, "__CORVANTILINE__", { value: Object.freeze({ invoke, invokeText, Channel, onBeforeClose }), enumerable: true });
})();
)js";

// `last` starts as null, which equals no string, so the first report is posted even when the
// scheme is empty. Later style changes post only if the scheme differs: going from empty to "dark"
// and then changing a width sends two messages, not three. `watchRoot` reports right after it
// starts observing, since a style set earlier triggers no mutation.
const std::string_view kPageAppearanceScript = R"js((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.corvantilineAppearance;
  if (!handler) return;
  let last = null;
  const report = () => {
    const root = document.documentElement;
    const scheme = root ? root.style.colorScheme : "";
    if (scheme !== last) handler.postMessage((last = scheme));
  };
  // The root element may not exist yet when this runs: watch for it, then for its style only.
  const watchRoot = () => {
    if (!document.documentElement) return false;
    new MutationObserver(report).observe(document.documentElement, { attributes: true, attributeFilter: ["style"] });
    report();
    return true;
  };
  if (!watchRoot()) {
    const waiting = new MutationObserver(() => watchRoot() && waiting.disconnect());
    waiting.observe(document, { childList: true });
  }
})();
)js";

}  // namespace corv::desktop
