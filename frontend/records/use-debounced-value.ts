import { useEffect, useState } from "react";

/**
 * The value as it was once it stayed unchanged for `delayMs`. Values are compared by their JSON text,
 * so a new object with the same content neither restarts the wait nor reaches the caller as a change.
 */
export function useDebouncedValue<T>(value: T, delayMs: number): T {
  const text = JSON.stringify(value ?? null);
  const [settled, setSettled] = useState<{ text: string; value: T }>(() => ({ text, value }));
  useEffect(() => {
    if (text === settled.text) return;
    const timer = window.setTimeout(() => setSettled({ text, value }), delayMs);
    return () => window.clearTimeout(timer);
  }, [text, value, delayMs, settled.text]);
  return settled.value;
}
