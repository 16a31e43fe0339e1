// The build step that makes the legal package from the Markdown in legal/documents: the publisher's
// name and address filled in, every digest computed. Vite serves the result as the module
// "virtual:legal-package"; nothing of it is written into the source tree.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";
import type { LegalDocument, LegalDocumentId, LegalLocale, LegalPackage, LegalReleaseBlock } from "./legal-package-types";
import { RELEASE_NOTICES_DOCUMENT_ID, SHARED_NOTICES_TOKEN, THIRD_PARTY_DOCUMENT_ID } from "./legal-package-types";
import { LEGAL_PUBLISHER } from "./legal-publisher";

const sha256 = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");

const DOCUMENTS: { id: LegalDocumentId; version: string; titles: Record<LegalLocale, string> }[] = [
  { id: "CV-P1-EULA", version: "1.0-beta.2", titles: { "en-CA": "End-User Licence Agreement", "fr-CA": "Contrat de licence d’utilisateur final" } },
  { id: "CV-P1-PRIVACY", version: "1.0-beta.2", titles: { "en-CA": "Privacy Notice", "fr-CA": "Avis de confidentialité" } },
  { id: "CV-P1-THIRD-PARTY", version: "1.0-beta.1", titles: { "en-CA": "Third-Party Notices", "fr-CA": "Avis relatifs aux tiers" } },
  { id: "CV-P1-SHORT-NOTICES", version: "1.0-beta.2", titles: { "en-CA": "Release Notices", "fr-CA": "Avis relatifs à la version" } },
];

const BLOCK_SURFACES: Record<string, string> = {
  "download-page-notice": "public-download-page",
  "public-help-footer": "public-help-footer",
  "operational-support-contact-notice": "operational-support-email-context",
  "product-feedback-contact-notice": "product-feedback-email-context",
};

const LOCALES: { locale: LegalLocale; label: string }[] = [
  { locale: "en-CA", label: "English" },
  { locale: "fr-CA", label: "Français" },
];

function fillPublisher(text: string): string {
  return text.replaceAll("{{PUBLISHER_NAME}}", LEGAL_PUBLISHER.name).replaceAll("{{PUBLISHER_EMAIL}}", LEGAL_PUBLISHER.email);
}

/** The release-notice blocks: each section after a "<!-- block:ID -->" marker, up to the next marker. */
export function releaseBlocks(text: string, parentSha256: string): LegalReleaseBlock[] {
  const parts = text.split(/^<!-- block:([a-z-]+) -->\n/m);
  const blocks: LegalReleaseBlock[] = [];
  for (let i = 1; i < parts.length; i += 2) {
    const id = parts[i];
    const body = parts[i + 1].trim();
    const surface = BLOCK_SURFACES[id];
    if (!surface) throw new Error(`Unknown release-notice block ${id}`);
    const heading = /^## (.+)$/m.exec(body)?.[1] ?? id;
    blocks.push({
      id,
      heading,
      surface,
      bytes: Buffer.byteLength(body, "utf8"),
      sha256: sha256(body),
      parentCanonicalPublicTextSha256: parentSha256,
    });
  }
  if (blocks.map((b) => b.id).join() !== Object.keys(BLOCK_SURFACES).join()) {
    throw new Error("The release notices must hold the four blocks in their order");
  }
  return blocks;
}

export interface ShippedPackage {
  name: string;
  version: string;
  license: string;
}

// Build tools whose output is part of the page: the styles Tailwind CSS generates.
const BUNDLED_BUILD_PACKAGES = ["tailwindcss"];

/**
 * The npm packages the page ships, read from the lock file: every package installed for production
 * (direct or not) and the build tools whose output is bundled; type declarations carry no code.
 */
export function shippedPackages(lockText: string): ShippedPackage[] {
  const lock = JSON.parse(lockText) as { packages: Record<string, { version?: string; license?: string; dev?: boolean; devOptional?: boolean }> };
  const shipped = new Map<string, ShippedPackage>();
  for (const [path, entry] of Object.entries(lock.packages)) {
    const name = path.slice(path.lastIndexOf("node_modules/") + "node_modules/".length);
    if (!path || name.startsWith("@types/")) continue;
    const production = !entry.dev && !entry.devOptional;
    if (!production && !BUNDLED_BUILD_PACKAGES.includes(name)) continue;
    const key = `${name}@${entry.version}`;
    shipped.set(key, { name, version: entry.version ?? "", license: entry.license ?? "UNKNOWN" });
  }
  return [...shipped.values()].sort((a, b) => a.name.localeCompare(b.name) || a.version.localeCompare(b.version));
}

export const SHIPPED_PACKAGES_MARKER = "<!-- shipped-packages -->";

export function shippedPackagesTable(packages: ShippedPackage[]): string {
  const rows = packages.map(({ name, version, license }) => `| ${name} | ${version} | ${license} |`);
  return ["| Package | Version | Licence |", "|---|---|---|", ...rows].join("\n");
}

export function buildLegalPackage(directory: string, lockFile = join(directory, "..", "..", "package-lock.json")): LegalPackage {
  const read = (name: string) => fillPublisher(readFileSync(join(directory, name), "utf8"));
  const notices = read("shared-third-party-component-notices.md");
  if (notices.split(SHIPPED_PACKAGES_MARKER).length !== 2) throw new Error("The shared notices must hold the package list marker once");
  const shared = notices.replace(SHIPPED_PACKAGES_MARKER, () => shippedPackagesTable(shippedPackages(readFileSync(lockFile, "utf8"))));
  const locales = {} as LegalPackage["locales"];
  for (const { locale, label } of LOCALES) {
    const documents = DOCUMENTS.map(({ id, version, titles }): LegalDocument => {
      const text = read(`${id}.${locale}.md`);
      if (id !== THIRD_PARTY_DOCUMENT_ID) {
        const digest = sha256(text);
        const document: LegalDocument = { id, locale, title: titles[locale], version, sha256: digest, text };
        if (id === RELEASE_NOTICES_DOCUMENT_ID) document.blocks = releaseBlocks(text, digest);
        return document;
      }
      if (text.split(SHARED_NOTICES_TOKEN).length !== 2) throw new Error(`${id}/${locale} must hold the shared notice token once`);
      return { id, locale, title: titles[locale], version, sha256: sha256(text.replace(SHARED_NOTICES_TOKEN, () => shared)), text };
    });
    locales[locale] = { locale, label, documents };
  }
  const withoutDigest = {
    schemaVersion: 1 as const,
    packageId: "CV-P1-PACKAGE" as const,
    packageVersion: "1.0-beta.2",
    effectiveDate: "2026-07-20",
    appVersion: "v0.8.7",
    releaseTimestampUtc: "2026-08-18T05:00:00Z",
    legalApproved: true,
    thirdPartyReady: true,
    locales,
    sharedThirdPartyComponentNotices: shared,
  };
  const { sharedThirdPartyComponentNotices, ...head } = withoutDigest;
  return { ...head, packageSha256: sha256(JSON.stringify(withoutDigest)), sharedThirdPartyComponentNotices };
}

const VIRTUAL_ID = "virtual:legal-package";
const RESOLVED_ID = `\0${VIRTUAL_ID}`;

/** Serves the package as a module; the documents are watched so an edit rebuilds it. */
export function legalPackagePlugin(directory: string): Plugin {
  return {
    name: "corvantiline-legal-package",
    resolveId: (id) => (id === VIRTUAL_ID ? RESOLVED_ID : undefined),
    load(id) {
      if (id !== RESOLVED_ID) return undefined;
      for (const { id: documentId } of DOCUMENTS) {
        for (const { locale } of LOCALES) this.addWatchFile(join(directory, `${documentId}.${locale}.md`));
      }
      this.addWatchFile(join(directory, "shared-third-party-component-notices.md"));
      this.addWatchFile(join(directory, "..", "..", "package-lock.json"));
      return `export default ${JSON.stringify(buildLegalPackage(directory))};`;
    },
  };
}
