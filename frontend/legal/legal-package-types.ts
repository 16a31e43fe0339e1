// The legal documents as the page carries them: one package, two languages, four documents each.

export type LegalLocale = "en-CA" | "fr-CA";

export const LEGAL_DOCUMENT_IDS = ["CV-P1-EULA", "CV-P1-PRIVACY", "CV-P1-THIRD-PARTY", "CV-P1-SHORT-NOTICES"] as const;
export type LegalDocumentId = (typeof LEGAL_DOCUMENT_IDS)[number];

export const THIRD_PARTY_DOCUMENT_ID = "CV-P1-THIRD-PARTY";
export const RELEASE_NOTICES_DOCUMENT_ID = "CV-P1-SHORT-NOTICES";
export const SHARED_NOTICES_TOKEN = "{{CORVANTILINE_SHARED_THIRD_PARTY_COMPONENT_NOTICES}}";

export interface LegalReleaseBlock {
  id: string;
  heading: string;
  surface: string;
  bytes: number;
  sha256: string;
  parentCanonicalPublicTextSha256: string;
}

export interface LegalDocument {
  id: LegalDocumentId;
  locale: LegalLocale;
  title: string;
  version: string;
  /** SHA-256 of the Markdown as saved (for the third-party notices: with the shared notices joined in). */
  sha256: string;
  text: string;
  blocks?: LegalReleaseBlock[];
}

export interface LegalLocaleEntry {
  locale: LegalLocale;
  label: string;
  documents: LegalDocument[];
}

export interface LegalPackage {
  schemaVersion: 1;
  packageId: "CV-P1-PACKAGE";
  packageVersion: string;
  effectiveDate: string;
  appVersion: string;
  releaseTimestampUtc: string;
  legalApproved: boolean;
  thirdPartyReady: boolean;
  locales: Record<LegalLocale, LegalLocaleEntry>;
  /** SHA-256 of this package's JSON text without this field (a digest cannot cover itself). */
  packageSha256: string;
  sharedThirdPartyComponentNotices: string;
}
