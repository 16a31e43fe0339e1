// Picking the diagnostics receiver from the row labels of the receiver-serial perspective: a click
// chooses, a drag across labels scrubs (previewing each), Escape during a scrub restores the receiver
// chosen before it; Escape at other times clears the legend focus.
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

  useEffect(() => {
    if (input.active || !scrub.current) return;
    showPreview(scrub.current.before);
    scrub.current = null;
  }, [input.active]);

  useEffect(() => {
    const commit = (event: PointerEvent) => {
      const s = scrub.current;
      if (!s || event.pointerId !== s.pointerId) return;
      scrub.current = null;
      const serial = s.serial;
      if (serial !== lastChosen.current) {
        lastChosen.current = serial;
        latest.current.onChoose(serial);
      }
    };
    const cancel = (event: PointerEvent) => {
      const s = scrub.current;
      if (!s || event.pointerId !== s.pointerId) return;
      scrub.current = null;
      showPreview(s.before);
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape") return;
      const s = scrub.current;
      if (s) {
        scrub.current = null;
        showPreview(s.before);
      } else {
        latest.current.onClearLegendFocus();
      }
    };
    window.addEventListener("pointerup", commit, true);
    window.addEventListener("pointercancel", cancel, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerup", commit, true);
      window.removeEventListener("pointercancel", cancel, true);
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  const labelHandlers = (serial: string) => ({
    onPointerDown: (event: ReactPointerEvent<HTMLElement>) => {
      event.stopPropagation();
      if (event.button !== 0) return;
      // The label keeps no capture, so entering the next label is seen while the button is held.
      event.currentTarget.releasePointerCapture?.(event.pointerId);
      scrub.current = { pointerId: event.pointerId, before: previewRef.current, serial };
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
      scrub.current = null;
      showPreview(serial);
      if (serial !== lastChosen.current) {
        lastChosen.current = serial;
        latest.current.onChoose(serial);
      }
    },
  });

  return { previewSerial: preview, labelHandlers };
}
