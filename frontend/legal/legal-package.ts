// The legal package built from legal/documents; see legal-package-build.ts.
import legalPackageData from "virtual:legal-package";
import type { LegalDocument, LegalLocale, LegalPackage as LegalPackageData } from "./legal-package-types";
import { RELEASE_NOTICES_DOCUMENT_ID } from "./legal-package-types";

export const LegalPackage = legalPackageData as LegalPackageData;

/** The documents the dialog lists for a language: all but the release notices, in package order. */
export function listedLegalDocuments(locale: LegalLocale, legalPackage: LegalPackageData = LegalPackage): LegalDocument[] {
  return legalPackage.locales[locale].documents.filter((document) => document.id !== RELEASE_NOTICES_DOCUMENT_ID);
}
