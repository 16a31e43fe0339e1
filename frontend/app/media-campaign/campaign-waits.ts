// Waits on what the Records views show: the matrix and the map done updating, a readout changed.
import { byLabel, byTestId, isPressed, textOf, waitForUi } from "./campaign-input";

export const MAP_TIMEOUT_MS = 120_000;

const pageText = () => textOf(document.body);

export async function waitForPageText(text: string, present: boolean, timeoutMs: number): Promise<void> {
  await waitForUi(() => pageText().includes(text) === present, timeoutMs);
}

export function waitForMatrix(timeoutMs: number) {
  return waitForUi(() => {
    const matrix = byTestId("detail-matrix");
    return matrix !== null && !textOf(matrix).includes("Updating...");
  }, timeoutMs);
}

/** The first number in a statistic's text, digit grouping ignored. */
export function statisticValue(text: string): number {
  const match = /\d[\d,\u00a0\u202f ]*/.exec(text);
  return match ? Number(match[0].replace(/[^\d]/g, "")) : Number.NaN;
}

/** The map shows animal detections when its mode control says so; otherwise it shows synctag links. */
function mapShowsAnimals(): boolean {
  const control = byLabel("Show animal detection map");
  return control !== null && isPressed(control);
}

/** The map done updating and, unless it may be empty, showing stations and its mode's second statistic. */
export function waitForMap(options: { timeoutMs: number; mayBeEmpty: boolean }) {
  return waitForUi(() => {
    const view = byTestId("records-map-view");
    const summary = byTestId("records-map-summary");
    if (!view || !summary || !byTestId("records-map-maplibre")) return false;
    if (textOf(view).includes("Updating map...") || textOf(summary).includes("Updating...")) return false;
    if (options.mayBeEmpty) return true;
    const second = mapShowsAnimals() ? "records-map-stat-receivers" : "records-map-stat-links";
    return ["records-map-stat-stations", second].every((id) => statisticValue(textOf(byTestId(id))) >= 1);
  }, options.timeoutMs);
}

/** Notes the element's text now; the returned wait ends once the text differs. */
export function readoutWatcher(testId: string) {
  const before = textOf(byTestId(testId));
  return (timeoutMs: number) => waitForUi(() => textOf(byTestId(testId)) !== before, timeoutMs);
}
