// The Metadata tab's calls to the back end and the cached queries built on them. Every answer is
// checked against its schema before it reaches the draft.
import type { QueryClient } from "@tanstack/react-query";
import { useQuery } from "@tanstack/react-query";
import { invokeBackend } from "../shared/backend";
import { useLoadStatusStore } from "../shared/load-status-store";
import { validateBackendResponse } from "../shared/validation";
import type { ExpandedMetadataFile } from "./metadata-document";
import type { MetadataFindDevicesFromLogsResult, MetadataImportTagSheetResult, MetadataResponse } from "./metadata-schemas";
import {
  MetadataFindDevicesFromLogsResultSchema,
  MetadataImportTagSheetResultSchema,
  MetadataResponseSchema,
  MetadataSavedStampSchema,
} from "./metadata-schemas";

export async function fetchMetadata(root: string | null, signal?: AbortSignal): Promise<MetadataResponse> {
  const answer = await invokeBackend("metadata_get", { expected_project_root: root, with_revision: true }, { signal });
  return validateBackendResponse("metadata_get", MetadataResponseSchema, answer);
}

export interface SaveMetadataOptions {
  /** The revision of the stored file the document was edited from; null: no check (a reset). */
  expectedRevision: string | null;
  /** Sent while the page unloads, as a request that outlives it. */
  keepalive?: boolean;
}

/**
 * The back end answers the document it wrote only where that differs from the one sent (it
 * normalised an entered text, say); otherwise the answer is the sent document with the back end's
 * `updated_at`, its records the very objects sent.
 */
export async function saveMetadata(document: ExpandedMetadataFile, root: string | null, options: SaveMetadataOptions): Promise<MetadataResponse> {
  const args = {
    metadata: document,
    expected_project_root: root,
    expected_revision: options.expectedRevision,
    with_revision: true,
    omit_unchanged_metadata: true,
  };
  const answer = await invokeBackend("metadata_set", args, options.keepalive ? { keepalive: true } : undefined);
  return savedDocumentResponse(document, answer);
}

/** A save's answer checked as what it is (the whole document, or its stamp) and as the document saved. */
export function savedDocumentResponse(sent: ExpandedMetadataFile, answer: unknown): MetadataResponse {
  const whole = typeof answer !== "object" || answer === null || "metadata" in answer;
  if (whole) return validateBackendResponse("metadata_set", MetadataResponseSchema, answer);
  const { updated_at, ...rest } = validateBackendResponse("metadata_set", MetadataSavedStampSchema, answer);
  return { ...rest, metadata: { ...sent, schema_version: 1, updated_at } };
}

/** Null when the user cancelled the open dialog. The call is never abandoned. */
export async function importTagSheetFromPicker(root: string | null): Promise<MetadataImportTagSheetResult | null> {
  const args = { expected_project_root: root, with_revision: true };
  const answer = await invokeBackend("metadata_import_tag_sheet_from_picker", args, { abortIpc: false });
  if (answer === null) return null;
  return validateBackendResponse("metadata_import_tag_sheet_from_picker", MetadataImportTagSheetResultSchema, answer);
}

export interface FindDevicesOptions {
  signal?: AbortSignal;
  abortIpc?: boolean;
}

export async function findDevicesFromLogs(
  root: string | null,
  recordsBuildId: string | null,
  minimum: number | null,
  apply: boolean,
  options: FindDevicesOptions = {},
): Promise<MetadataFindDevicesFromLogsResult> {
  const args = {
    expected_project_root: root,
    expected_records_build_id: recordsBuildId,
    min_external_detection_count: minimum,
    apply: apply === true,
    // An apply writes the document the page then takes as its draft: its revision comes with it.
    with_revision: apply === true,
  };
  const passed = options.signal !== undefined || options.abortIpc !== undefined ? options : undefined;
  const answer = await invokeBackend("metadata_find_devices_from_logs", args, passed);
  return validateBackendResponse("metadata_find_devices_from_logs", MetadataFindDevicesFromLogsResultSchema, answer);
}

export const metadataQueryKey = (root: string | null, dataRevision: number) => ["metadata_get", root, dataRevision] as const;

/** Replaces every cached document of the project by a newer answer. */
export function writeMetadataQueryCache(client: QueryClient, answer: MetadataResponse, root: string | null): void {
  for (const query of client.getQueryCache().findAll({ queryKey: ["metadata_get", root] })) {
    client.setQueryData(query.queryKey, answer);
  }
}

/**
 * A save's answer as the document query's data at the data revision the save leads to (the save
 * raises it by one), set before the load status is refreshed: the query then does not read again
 * the document the save has just answered. When something else raised the revision too, the query
 * reads as before.
 */
export function seedMetadataQueryAfterSave(client: QueryClient, answer: MetadataResponse, root: string | null): void {
  const key = metadataQueryKey(root, useLoadStatusStore.getState().dataRevision + 1);
  if (client.getQueryData(key) === undefined) client.setQueryData(key, answer);
}

export function useMetadataDocumentQuery(enabled: boolean, root: string | null) {
  const dataRevision = useLoadStatusStore((s) => s.dataRevision);
  return useQuery({
    queryKey: metadataQueryKey(root, dataRevision),
    queryFn: ({ signal }) => fetchMetadata(root, signal),
    enabled: enabled && root !== null,
  });
}

export const previewQueryKey = (root: string | null, dataRevision: number, recordsBuildId: string | null, minimum: number) =>
  ["metadata_find_devices_from_logs", root, dataRevision, recordsBuildId, minimum] as const;

export function useDeviceLogMiningPreviewQuery(enabled: boolean, root: string | null, minimum: number) {
  const dataRevision = useLoadStatusStore((s) => s.dataRevision);
  const recordsBuildId = useLoadStatusStore((s) => s.recordsBuildId);
  const datasetQueriesEnabled = useLoadStatusStore((s) => s.datasetQueriesEnabled);
  return useQuery({
    queryKey: previewQueryKey(root, dataRevision, recordsBuildId, minimum),
    queryFn: async ({ signal }) => (await findDevicesFromLogs(root, recordsBuildId, minimum, false, { signal })).preview,
    enabled: enabled && root !== null && recordsBuildId !== null && datasetQueriesEnabled,
    staleTime: 10_000,
  });
}
