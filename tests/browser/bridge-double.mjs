// A test double of the desktop page bridge, placed on the page before its scripts run: the page then
// behaves as in the desktop window. Commands go to browser mode's /invoke (and /invoke/stream when a
// channel is passed); native-menu calls are recorded and answered by a menu held in memory; window
// geometry is 1440 x 870; the shell-only commands (legal_document_save, media_campaign_context and
// media_campaign_finish) are answered from `window.__bridgeDouble`, which the flows read and steer.

/** Runs in the page (serialised by addInitScript); `options` carries the campaign request, if any. */
export function installBridgeDouble(options) {
  const state = {
    menuCalls: [],
    saves: [],
    saveAnswers: [],
    campaignRequest: options?.campaignRequest ?? null,
    campaignResults: [],
    contextCalls: 0,
  };
  // Browser mode's access token, taken from the address as the page itself does in browser mode.
  const address = new URL(location.href);
  const offered = address.searchParams.get("token");
  if (offered) {
    address.searchParams.delete("token");
    history.replaceState(history.state, "", address.pathname + address.search + address.hash);
    sessionStorage.setItem("corvantiline.accessToken", offered);
  }
  const callHeaders = () => ({
    "Content-Type": "application/json",
    "X-Corvantiline-Token": sessionStorage.getItem("corvantiline.accessToken") ?? "",
  });
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage;
    }
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  }

  // The shell's menus: resource ids for menus, submenus and items; Help under the shell's fixed id.
  let nextRid = 1;
  const resources = new Map();
  let installed = null;
  const hold = (node) => {
    const rid = nextRid++;
    resources.set(rid, node);
    return { rid, id: node.id, kind: node.kind };
  };
  const defaultMenu = () => ({
    kind: "Menu",
    id: "default",
    children: ["File", "Edit", "View", "Window"]
      .map((text) => ({ kind: "Submenu", id: text.toLowerCase(), text, children: [] }))
      .concat([{ kind: "Submenu", id: "corvantiline-help", text: "Help", children: [] }]),
  });
  const find = (node, id) => {
    for (const child of node.children ?? []) {
      if (child.id === id) return child;
      const below = find(child, id);
      if (below) return below;
    }
    return null;
  };
  function menuCall(command, args) {
    state.menuCalls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    switch (command) {
      case "plugin:menu|create_default":
        return hold(defaultMenu());
      case "plugin:menu|get": {
        const found = find(resources.get(args.rid), args.id);
        return found ? hold(found) : null;
      }
      case "plugin:menu|new":
        return hold({ kind: "MenuItem", id: args.options.id, text: args.options.text, handler: args.options.handler });
      case "plugin:menu|prepend":
        resources.get(args.rid).children.unshift(...args.items.map((item) => resources.get(item.rid)));
        return null;
      case "plugin:menu|set_as_app_menu": {
        const previous = installed;
        installed = resources.get(args.rid);
        return previous ? hold(previous) : null;
      }
      case "plugin:resources|close":
        resources.delete(args.rid);
        return null;
    }
    throw new Error(`${command}: not available`);
  }

  async function stream(command, args, channels) {
    // Browser mode takes the apply's request itself and stands in for the channel with the stream.
    const plain = Object.fromEntries(Object.entries(args).filter(([, value]) => !(value instanceof Channel)));
    const response = await fetch("/invoke/stream", {
      method: "POST",
      headers: callHeaders(),
      body: JSON.stringify({ cmd: command, args: command === "project_sync_apply" ? plain.request : plain }),
    });
    if (!response.ok) throw (await response.json()).error;
    let result;
    for (const line of (await response.text()).split("\n")) {
      if (line.trim() === "") continue;
      const envelope = JSON.parse(line);
      if (envelope.type === "progress") channels.forEach((channel) => channel.onmessage?.(envelope.payload));
      else if (envelope.type === "result") result = envelope.payload;
      else if (envelope.type === "error") throw envelope.payload;
    }
    return result;
  }

  async function invoke(command, args) {
    if (command.startsWith("plugin:menu|") || command === "plugin:resources|close") return menuCall(command, args);
    switch (command) {
      case "plugin:window|inner_size":
        return { width: 1440, height: 870 };
      case "plugin:window|outer_size":
        return { width: 1440, height: 907 };
      case "plugin:window|outer_position":
        return { x: 0, y: 0 };
      case "plugin:window|scale_factor":
        return 1;
      case "legal_document_save": {
        state.saves.push(args);
        const answer = state.saveAnswers.length > 0 ? state.saveAnswers.shift() : true;
        if (typeof answer === "string") throw answer;
        return answer;
      }
      case "media_campaign_context":
        state.contextCalls += 1;
        return state.campaignRequest ? { request: state.campaignRequest } : null;
      case "media_campaign_finish":
        state.campaignResults.push(args.result);
        return null;
    }
    const channels = Object.values(args ?? {}).filter((value) => value instanceof Channel);
    if (channels.length > 0) return stream(command, args, channels);
    const response = await fetch("/invoke", {
      method: "POST",
      headers: callHeaders(),
      body: JSON.stringify({ cmd: command, args: args ?? {} }),
    });
    const body = await response.json();
    if (!response.ok) throw body.error;
    return body;
  }

  /** Chooses the item with `id` of the installed menu, as the user would. */
  state.chooseMenuItem = (id) => {
    const item = installed && find(installed, id);
    if (!item) throw new Error(`no menu item ${id}`);
    item.handler.onmessage?.(null);
  };
  /** The texts of the installed menu's Help submenu, in order. */
  state.helpItems = () => (installed ? find(installed, "corvantiline-help").children.map((child) => child.text) : []);

  Object.defineProperty(window, "__bridgeDouble", { value: state });
  Object.defineProperty(window, "__CORVANTILINE__", { value: Object.freeze({ invoke, Channel }), enumerable: true });
}

/** A page of browser mode with the double in place; `campaignRequest` is answered by media_campaign_context. */
export async function openDesktopLikePage(openPage, browser, url, options = {}) {
  const opened = await openPage(browser, null, options.context ?? {});
  await opened.page.addInitScript(installBridgeDouble, { campaignRequest: options.campaignRequest ?? null });
  await opened.page.goto(url);
  return opened;
}
