import { expect, it } from "vitest";
import { savedDocumentResponse } from "./metadata-api";
import { emptyMetadataDocument } from "./metadata-document";

const sent = { ...emptyMetadataDocument(), stations: [{ name: "S", deployments: [] }] };
const stamp = { revision: "r1", source_issues: [], updated_at: "2024-05-01T08:30:00Z" };

it("a save answered with its stamp alone is the sent document, its records the objects sent, with the saved time", () => {
  const saved = savedDocumentResponse(sent, stamp);
  expect(saved).toEqual({ revision: "r1", source_issues: [], metadata: { ...sent, updated_at: "2024-05-01T08:30:00Z" } });
  expect(saved.metadata.stations).toBe(sent.stations);
});

it.each([
  ["a whole document", { metadata: { ...sent, stations: [{ name: "T", deployments: [] }] }, source_issues: [] }, null],
  ["a stamp with a key it does not know", { ...stamp, metadata_unchanged: true }, /^Invalid metadata_set response: <root>/],
  ["a stamp without its time", { revision: "r1", source_issues: [] }, /^Invalid metadata_set response: updated_at/],
  ["a whole document that fails its form", { metadata: { ...sent, schema_version: 2 }, source_issues: [] }, /^Invalid metadata_set response: metadata\.schema_version/],
  ["no object", null, /^Invalid metadata_set response: <root>/],
])("checks %s as what it is", (_name, answer, refusal) => {
  if (refusal === null) expect(savedDocumentResponse(sent, answer).metadata.stations[0].name).toBe("T");
  else expect(() => savedDocumentResponse(sent, answer)).toThrow(refusal);
});
