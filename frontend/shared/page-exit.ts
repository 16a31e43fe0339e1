// Work the page holds (an unsaved draft, a save in flight) is not lost when the page or the program
// goes away. A tab registers a saver; this module calls it at the right moments:
// - the browser's leave-page question (`beforeunload`) guards pending work, and the save starts at
//   once, so it has usually finished by the time the user answers;
// - a page that is hidden starts its save at once; one that is being unloaded (`pagehide`) sends its
//   pending work with requests that outlive the page;
// - the desktop window asks the page to settle before Quit or Close Window ends the program, and waits
//   for the answer (the shell bounds the wait).
import { pageBridgeObject } from "./bridge-global";

export interface PageExitSaver {
  /** True while there is work that has not reached the back end, or is on its way. */
  pending(): boolean;
  /** Starts saving at once; the page stays. */
  saveNow(): void;
  /** The page is being unloaded: send what is pending with requests that outlive it. */
  sendOnTheWayOut(): void;
  /** Saves and waits until the work has settled (or the saver gives up). */
  settle(): Promise<unknown>;
}

interface ExitTarget {
  addEventListener(type: string, listener: (event: Event) => void): void;
}

interface ExitDocument extends ExitTarget {
  readonly visibilityState: string;
}

interface ShellWithCloseHook {
  onBeforeClose?: (handler: () => Promise<unknown>) => void;
}

const savers = new Set<PageExitSaver>();
let installed = false;

const anyPending = () => [...savers].some((saver) => saver.pending());

function each(action: (saver: PageExitSaver) => void) {
  for (const saver of [...savers]) {
    try {
      action(saver);
    } catch (error) {
      console.warn("A page exit saver failed", error);
    }
  }
}

/** Every saver settled; a saver that fails counts as settled. */
export async function settlePageExitSavers(): Promise<void> {
  await Promise.allSettled([...savers].map((saver) => saver.settle()));
}

/** Listens on the window and its document, and offers the desktop shell the settle hook. */
export function installPageExitHandlers(target: ExitTarget, doc: ExitDocument, shell: ShellWithCloseHook | undefined): void {
  target.addEventListener("beforeunload", (event) => {
    if (!anyPending()) return;
    each((saver) => {
      if (saver.pending()) saver.saveNow();
    });
    event.preventDefault();
    // Older engines ask only when a text is returned this way.
    (event as BeforeUnloadEvent).returnValue = "";
  });
  target.addEventListener("pagehide", () => each((saver) => saver.sendOnTheWayOut()));
  doc.addEventListener("visibilitychange", () => {
    if (doc.visibilityState === "hidden") each((saver) => saver.saveNow());
  });
  if (typeof shell?.onBeforeClose === "function") shell.onBeforeClose(settlePageExitSavers);
}

/** Registers a saver; the returned function removes it. The handlers are installed on first use. */
export function addPageExitSaver(saver: PageExitSaver): () => void {
  savers.add(saver);
  if (!installed && typeof window !== "undefined") {
    installed = true;
    installPageExitHandlers(window, document, pageBridgeObject() as ShellWithCloseHook | undefined);
  }
  return () => {
    savers.delete(saver);
  };
}
