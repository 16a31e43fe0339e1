import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { fileRow, review } from "./files-fixtures";
import { FILE_COLUMNS } from "./files-table-column-model";
import { FilesRow } from "./files-table-row";
import { headerMembershipTooltip, membershipWaitText, rowMembershipTooltip, updateExplanation } from "./files-texts";

const idle = { membershipPending: false, rescanRunning: false, databaseBusy: false };

describe("the table's tooltips", () => {
  const row = fileRow({
    effective_inclusion: "included",
    primary_status: "scan_problem",
    scan_evidence_state: "problem",
    dataset_action: "pending_add",
    diagnostics: [{ severity: "error", stage: "inspection", code: "bad_header", identity: "a.csv", message: "  Unsupported log header  " }],
    metadata_highlights: [{ field: "size_bytes", previous: 1536, current: 2048 }],
    toggle: { can_set_included_true: false, can_set_included_false: true, disabled_reasons: [] },
  });
  const render = () =>
    renderToStaticMarkup(
      createElement(FilesRow, { row, index: 0, offset: 0, columns: [...FILE_COLUMNS], widths: {}, root: null, mode: "standard", width: 4000 }),
    );

  it("are the kit's, named by the data-tooltip attribute, never native titles; the accessible names stay", () => {
    const markup = render();
    for (const tooltip of [
      "Inspection failed: Unsupported log header",
      "Update Dataset will add records from this file to the Dataset.",
      "Previous: 1.5 KB",
      "Included in the Dataset.",
    ]) {
      expect(markup).toContain(`data-tooltip="${tooltip}"`);
    }
    expect(markup).toContain('role="note" tabindex="0" aria-label="Inspection failed: Unsupported log header"');
    expect(markup).toContain('aria-label="Exclude a.csv in Dataset"');
    expect(markup).not.toMatch(/\stitle=/);
  });
});

describe("membership tooltip texts", () => {
  it.each([
    [{ ...idle, membershipPending: true, rescanRunning: true, databaseBusy: true }, "Wait for the current Membership change to finish."],
    [{ ...idle, rescanRunning: true, databaseBusy: true }, "Wait for Scan files to finish."],
    [{ ...idle, databaseBusy: true }, "Wait for the Dataset update to finish."],
    [idle, null],
  ])("waiting %#", (state, text) => {
    expect(membershipWaitText(state)).toBe(text);
  });

  it("a row says whether it is in the Dataset; the header says what it would do, or that it can do nothing", () => {
    expect(rowMembershipTooltip(null, true)).toBe("Included in the Dataset.");
    expect(rowMembershipTooltip(null, false)).toBe("Excluded from the Dataset.");
    expect(rowMembershipTooltip("Wait for Scan files to finish.", true)).toBe("Wait for Scan files to finish.");
    expect(headerMembershipTooltip(null, 3, "Include all shown files in Dataset")).toBe("Include all shown files in Dataset");
    expect(headerMembershipTooltip(null, 0, "Include all shown files in Dataset")).toBe("No shown files can be changed in the Dataset.");
    expect(headerMembershipTooltip("Wait for Scan files to finish.", 0, "Exclude all shown files from Dataset")).toBe("Wait for Scan files to finish.");
  });
});

describe("the Dataset update state's explanation", () => {
  const summary = (extra: Partial<ReturnType<typeof review>["pending_summary"]>) => ({ ...review().pending_summary, ...extra });
  const repair = { ...review().repair_context, repair_mode: true };
  it.each([
    ["no view", null, "Dataset update state is unavailable."],
    ["repair comes before a block", review([], { repair_context: repair, pending_summary: summary({ blocked: true }) }),
      "Rebuild Dataset to restore the records database before Data Explorer queries are available."],
    ["blocked", review([], { pending_summary: summary({ blocked: true, records_effect: "rebuild" }) }),
      "Dataset update is blocked. Resolve or exclude the reported file problems before updating the Dataset."],
    ["records and baseline", review([], { pending_summary: summary({ records_effect: "rebuild", project_control_effect: "baseline_update" }) }),
      "Update Dataset to rebuild records and accept the current file review baseline."],
    ["cleanup only", review([], { pending_summary: summary({ cleanup_path_count: 2 }) }),
      "Update Dataset to accept the current file review baseline. Dataset records stay unchanged."],
    ["nothing to do", review([], { pending_summary: summary({}) }), "No Dataset update is currently required."],
    ["records only", review([], { pending_summary: summary({ records_effect: "rebuild" }) }),
      "Update Dataset to rebuild Dataset records. Data Explorer still uses the last updated Dataset."],
  ])("%s", (_name, projection, text) => {
    expect(updateExplanation(projection)).toBe(text);
  });
});
