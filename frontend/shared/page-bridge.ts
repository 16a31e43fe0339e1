// The desktop shell's page bridge, seen from the page. The shell places its global object on the
// window before any page script runs; this module is fetched on the first command of a desktop page.

import { pageBridgeObject } from "./bridge-global";

/** A progress channel: placed in an argument object, it reaches the command as a channel reference. */
export interface BridgeChannel {
  toJSON(): unknown;
}

/** What the shell's global object offers the page. */
export interface PageBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** The answer's JSON text as the shell sent it, unparsed; absent from shells without it. */
  invokeText?: (command: string, args?: Record<string, unknown>) => Promise<string>;
  channel(onMessage: (message: unknown) => void): BridgeChannel;
}

/** The shell's global object: its invoke and the class of its progress channels. */
interface ShellBridgeObject {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  invokeText?: (command: string, args?: Record<string, unknown>) => Promise<string>;
  Channel: new (onMessage: (message: unknown) => void) => BridgeChannel;
}

export function requirePageBridge(): PageBridge {
  const shell = pageBridgeObject() as ShellBridgeObject | undefined;
  if (!shell) throw new Error("The desktop page bridge is not available.");
  return {
    invoke: (command, args) => shell.invoke(command, args),
    ...(typeof shell.invokeText === "function" ? { invokeText: (command: string, args?: Record<string, unknown>) => shell.invokeText!(command, args) } : {}),
    channel: (onMessage) => new shell.Channel(onMessage),
  };
}

/** The native folder picker: one folder; null when the user cancels. */
export async function pickDirectoryWithBridge(bridge: PageBridge): Promise<string | null> {
  const answer = await bridge.invoke("plugin:dialog|open", {
    options: { directory: true, multiple: false },
  });
  const first = Array.isArray(answer) ? answer[0] : answer;
  return typeof first === "string" && first !== "" ? first : null;
}
