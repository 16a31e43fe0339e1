import type { ReactNode } from "react";
import { useState } from "react";
import type { LazyModule } from "../shared/lazy-module";
import { preload, useLazyModule } from "../shared/lazy-module";

/** The handlers a menu's stand-in button takes: hover or focus warms the module, a press asks for the menu. */
export interface StandInHandlers {
  onPointerEnter: () => void;
  onFocus: () => void;
  onPointerDown: () => void;
  onClick: () => void;
}

interface LazyMenuSlotProps<T> {
  module: LazyModule<T>;
  /** The real menu; `initialOpen` when the stand-in was pressed before the module arrived. */
  menu: (loaded: T, initialOpen: boolean) => ReactNode;
  standIn: (handlers: StandInHandlers) => ReactNode;
}

/**
 * A header menu whose module loads on first need: a stand-in button until then, and the menu shown
 * open when the stand-in was pressed. The press asks at pointer-down already: when the module arrives
 * between the press and its release, the stand-in is replaced and its click never comes.
 */
export function LazyMenuSlot<T>({ module, menu, standIn }: LazyMenuSlotProps<T>) {
  const loaded = useLazyModule(module);
  const [requested, setRequested] = useState(false);
  const [initialOpen] = useState(() => loaded === undefined);
  if (loaded !== undefined) return menu(loaded, initialOpen && requested);
  const request = () => {
    setRequested(true);
    module.load().catch(() => setRequested(false));
  };
  const warm = () => preload(module);
  return standIn({ onPointerEnter: warm, onFocus: warm, onPointerDown: request, onClick: request });
}
