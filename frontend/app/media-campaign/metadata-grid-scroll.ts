// The metadata grid renders only the records near its viewport: before a step addresses a record's
// cell, its body is scrolled until that record is rendered.
import { byTestId, campaignTiming, waitForUi } from "./campaign-input";

const cellOfRecord = (grid: HTMLElement, rowIndex: number) =>
  Array.from(grid.querySelectorAll<HTMLElement>("[data-metadata-focusable-cell]")).find((cell) =>
    cell.getAttribute("data-metadata-focusable-cell")!.startsWith(`${rowIndex}:`),
  ) ?? null;

function renderedRecords(grid: HTMLElement): number[] {
  return Array.from(grid.querySelectorAll<HTMLElement>("[data-metadata-focusable-cell]"))
    .map((cell) => Number(cell.getAttribute("data-metadata-focusable-cell")!.split(":")[0]))
    .filter(Number.isFinite);
}

/** Scrolls the grid's body a view at a time towards the record; answers the record's first cell. */
export async function scrollGridToRecord(grid: HTMLElement, rowIndex: number, timeoutMs = 20_000): Promise<HTMLElement> {
  const testId = grid.getAttribute("data-testid");
  const body = (testId && byTestId(`${testId}-body`)) || grid;
  return waitForUi(() => {
    const cell = cellOfRecord(grid, rowIndex);
    if (cell) return cell;
    const rendered = renderedRecords(grid);
    if (rendered.length > 0) {
      const step = Math.max(1, body.clientHeight * 0.8);
      const down = rowIndex > Math.max(...rendered);
      body.scrollTop = Math.max(0, body.scrollTop + (down ? step : -step));
      body.dispatchEvent(new Event("scroll"));
    }
    return null;
  }, timeoutMs).finally(() => campaignTiming.frame());
}
