// Picking the diagnostics receiver from the row labels of the receiver-serial perspective: a click
// chooses, a drag across labels scrubs (previewing each), Escape during a scrub restores the receiver
// chosen before it; Escape at other times, when nothing else took it, clears the legend focus.
import type { KeyboardEvent, PointerEvent as ReactPointerEvent } from "react";
import { startTransition, useEffect, useRef, useState } from "react";

interface Scrub {
  pointerId: number;
  before: string | null;
  /** The serial under the pointer; the shown preview follows it as a low-priority update. */
  serial: string;
}

export function useDiagnosticReceiverScrub(input: {
  active: boolean;
  chosenSerial: string | null;
  onChoose: (serial: string) => void;
  onClearLegendFocus: () => void;
}) {
  const [preview, setPreview] = useState<string | null>(input.chosenSerial);
  const scrub = useRef<Scrub | null>(null);
  const lastChosen = useRef(input.chosenSerial);
  const latest = useRef(input);
  latest.current = input;
  const previewRef = useRef(preview);
  previewRef.current = preview;

  const showPreview = (serial: string | null) => startTransition(() => setPreview(serial));

  // A serial chosen elsewhere shows when no scrub runs.
  useEffect(() => {
    lastChosen.current = input.chosenSerial;
    if (!scrub.current) showPreview(input.chosenSerial);
  }, [input.chosenSerial]);

  // Escape cancels a running scrub and is heard only while one runs: its listener is added when the
  // scrub starts and removed when it ends, and it keeps the key from everything else on the page.
  const escapeListener = useRef<((event: globalThis.KeyboardEvent) => void) | null>(null);
  const endScrub = () => {
    scrub.current = null;
    if (escapeListener.current) window.removeEventListener("keydown", escapeListener.current, true);
    escapeListener.current = null;
  };
  const startScrub = (next: Scrub) => {
    endScrub();
    scrub.current = next;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape" || scrub.current !== next) return;
      event.preventDefault();
      event.stopPropagation();
      endScrub();
      showPreview(next.before);
    };
    escapeListener.current = onKey;
    window.addEventListener("keydown", onKey, true);
  };

  useEffect(() => {
    if (input.active || !scrub.current) return;
    showPreview(scrub.current.before);
    endScrub();
  }, [input.active]);

  useEffect(() => {
    const commit = (event: PointerEvent) => {
      const s = scrub.current;
      if (!s || event.pointerId !== s.pointerId) return;
      endScrub();
      const serial = s.serial;
      if (serial !== lastChosen.current) {
        lastChosen.current = serial;
        latest.current.onChoose(serial);
      }
    };
    const cancel = (event: PointerEvent) => {
      const s = scrub.current;
      if (!s || event.pointerId !== s.pointerId) return;
      endScrub();
      showPreview(s.before);
    };
    // Escape at other times clears the legend focus, unless something on the page already handled it
    // (a list closing its popup, a ranked row clearing its highlights).
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented && !scrub.current) latest.current.onClearLegendFocus();
    };
    window.addEventListener("pointerup", commit, true);
    window.addEventListener("pointercancel", cancel, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerup", commit, true);
      window.removeEventListener("pointercancel", cancel, true);
      window.removeEventListener("keydown", onKey);
      endScrub();
    };
  }, []);

  const labelHandlers = (serial: string) => ({
    onPointerDown: (event: ReactPointerEvent<HTMLElement>) => {
      event.stopPropagation();
      if (event.button !== 0) return;
      // The label keeps no capture, so entering the next label is seen while the button is held.
      event.currentTarget.releasePointerCapture?.(event.pointerId);
      startScrub({ pointerId: event.pointerId, before: previewRef.current, serial });
      showPreview(serial);
    },
    onPointerEnter: (event: ReactPointerEvent<HTMLElement>) => {
      if (scrub.current?.pointerId !== event.pointerId) return;
      scrub.current.serial = serial;
      showPreview(serial);
    },
    onPointerMove: (event: ReactPointerEvent<HTMLElement>) => event.stopPropagation(),
    onPointerUp: (event: ReactPointerEvent<HTMLElement>) => event.stopPropagation(),
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      endScrub();
      showPreview(serial);
      if (serial !== lastChosen.current) {
        lastChosen.current = serial;
        latest.current.onChoose(serial);
      }
    },
  });

  return { previewSerial: preview, labelHandlers };
}
