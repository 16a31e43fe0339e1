import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import type { PageBridge } from "../shared/page-bridge";
import { installLegalInformationMenuItem, installWhileMounted } from "./legal-menu";
import { LegalPackage, listedLegalDocuments } from "./legal-package";
import { shippedPackages } from "./legal-package-build";
import type { LegalDocument } from "./legal-package-types";
import { legalDocumentFileName, legalDocumentMarkdown, saveAndReport, saveLegalDocument, saveMarkdownFile } from "./legal-save";
import { LEGAL_TEXTS } from "./legal-texts";

const sha256 = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");
const shared = LegalPackage.sharedThirdPartyComponentNotices;
const documentOf = (locale: "en-CA" | "fr-CA", id: string) =>
  LegalPackage.locales[locale].documents.find((document) => document.id === id)!;

describe("the shipped legal package", () => {
  const all = [...LegalPackage.locales["en-CA"].documents, ...LegalPackage.locales["fr-CA"].documents];

  it("shows for every document the digest of exactly the text that is saved", () => {
    expect(all).toHaveLength(8);
    for (const document of all) {
      expect(document.sha256, `${document.id}/${document.locale}`).toBe(sha256(legalDocumentMarkdown(document, shared)));
      expect(legalDocumentMarkdown(document, shared)).not.toMatch(/\{\{/);
    }
    const thirdParty = documentOf("fr-CA", "CV-P1-THIRD-PARTY");
    expect(thirdParty.sha256).not.toBe(sha256(thirdParty.text));
    expect(legalDocumentMarkdown(thirdParty, shared)).toContain("| maplibre-gl |");
  });

  it("keeps its own digest over the package without that field, and block digests over their release text", () => {
    const { packageSha256, ...rest } = LegalPackage;
    const { sharedThirdPartyComponentNotices, ...head } = rest;
    expect(packageSha256).toBe(sha256(JSON.stringify({ ...head, sharedThirdPartyComponentNotices })));
    for (const locale of ["en-CA", "fr-CA"] as const) {
      const notices = documentOf(locale, "CV-P1-SHORT-NOTICES");
      expect(notices.blocks!.map((block) => block.id)).toEqual([
        "download-page-notice",
        "public-help-footer",
        "operational-support-contact-notice",
        "product-feedback-contact-notice",
      ]);
      for (const block of notices.blocks!) {
        expect(block.parentCanonicalPublicTextSha256).toBe(notices.sha256);
        expect(notices.text).toContain(`## ${block.heading}`);
      }
    }
  });

  it("lists three documents per language, never the release notices", () => {
    expect(listedLegalDocuments("fr-CA").map((document) => document.title)).toEqual([
      "Contrat de licence d’utilisateur final",
      "Avis de confidentialité",
      "Avis relatifs aux tiers",
    ]);
    expect(listedLegalDocuments("en-CA").map((document) => document.id)).toEqual(["CV-P1-EULA", "CV-P1-PRIVACY", "CV-P1-THIRD-PARTY"]);
  });
});

describe("the third-party notices", () => {
  it("list every npm package the page ships, from the lock file", () => {
    const lock = JSON.stringify({
      packages: {
        "": { name: "corvantiline-frontend" },
        "node_modules/react": { version: "19.3.1", license: "MIT" },
        "node_modules/micromark": { version: "4.0.2", license: "MIT" },
        "node_modules/parse-entities/node_modules/@types/unist": { version: "2.0.11", license: "MIT" },
        "node_modules/@types/hast": { version: "3.0.4", license: "MIT" },
        "node_modules/vite": { version: "7.3.8", license: "MIT", dev: true },
        "node_modules/fsevents": { version: "2.3.3", license: "MIT", devOptional: true },
        "node_modules/tailwindcss": { version: "4.3.5", license: "MIT", dev: true },
        "node_modules/a/node_modules/pbf": { version: "3.3.0", license: "BSD-3-Clause" },
        "node_modules/pbf": { version: "4.0.1", license: "BSD-3-Clause" },
      },
    });
    expect(shippedPackages(lock).map(({ name, version }) => `${name}@${version}`)).toEqual([
      "micromark@4.0.2", "pbf@3.3.0", "pbf@4.0.1", "react@19.3.1", "tailwindcss@4.3.5",
    ]);
    const lockText = readFileSync(new URL("../package-lock.json", import.meta.url), "utf8");
    for (const { name, version, license } of shippedPackages(lockText)) expect(shared).toContain(`| ${name} | ${version} | ${license} |`);
  });

  // A licence named in either list without its text (or a pointer to it) would leave the notices wrong.
  it("give the text of every licence they name", () => {
    const texts: Record<string, string> = {
      MIT: "## MIT License", ISC: "## ISC License", "BSD-2-Clause": "## BSD 2-Clause License", "BSD-3-Clause": "## BSD 3-Clause License",
      "BSL-1.0": "## Boost Software License 1.0", "Apache-2.0": "Apache License, Version 2.0", "OFL-1.1": "SIL Open Font License, Version 1.1",
      "(MIT OR Apache-2.0)": '"MIT OR Apache-2.0" is used under the MIT License',
      "MIT, with the {fmt} exception below": "## {fmt} exception to the MIT License",
    };
    const named = new Set([...shared.matchAll(/^\|.*\| ([^|]+) \|$/gm)].map((row) => row[1]).filter((licence) => licence !== "Licence"));
    expect(named.size).toBeGreaterThan(5);
    for (const licence of named) {
      expect(texts[licence], `a text for ${licence}`).toBeDefined();
      expect(shared).toContain(texts[licence]);
    }
  });
});

describe("saving a legal document", () => {
  it("names the file from the id, locale and version", () => {
    expect(legalDocumentFileName(documentOf("fr-CA", "CV-P1-PRIVACY"))).toBe("CV-P1-PRIVACY-fr-CA-1.0-beta.2.md");
    expect(legalDocumentFileName(documentOf("en-CA", "CV-P1-THIRD-PARTY"))).toBe("CV-P1-THIRD-PARTY-en-CA-1.0-beta.1.md");
  });

  it.each([
    ["no token", "# Frame\n"],
    ["two tokens", "{{CORVANTILINE_SHARED_THIRD_PARTY_COMPONENT_NOTICES}}\n{{CORVANTILINE_SHARED_THIRD_PARTY_COMPONENT_NOTICES}}"],
  ])("refuses a third-party frame with %s, and sends nothing", async (_case, text) => {
    const broken: LegalDocument = { ...documentOf("fr-CA", "CV-P1-THIRD-PARTY"), text };
    const message = "CV-P1-THIRD-PARTY/fr-CA must contain the shared notice token exactly once";
    expect(() => legalDocumentMarkdown(broken, shared)).toThrow(message);
    const invoke = vi.fn();
    await expect(saveLegalDocument(broken, shared, { desktop: true, invoke, pickerHost: undefined })).rejects.toThrow(message);
    expect(invoke).not.toHaveBeenCalled();
  });

  it("sends the desktop save the suggested name and the joined text; true saved, false canceled, anything else fails", async () => {
    const document = documentOf("en-CA", "CV-P1-THIRD-PARTY");
    const answers: unknown[] = [true, false, null];
    const invoke = vi.fn(async () => answers.shift());
    const deps = { desktop: true, invoke, pickerHost: undefined };
    expect(await saveLegalDocument(document, shared, deps)).toBe("saved");
    expect(invoke).toHaveBeenCalledWith("legal_document_save", {
      suggested_filename: "CV-P1-THIRD-PARTY-en-CA-1.0-beta.1.md",
      contents: legalDocumentMarkdown(document, shared),
    });
    expect(await saveLegalDocument(document, shared, deps)).toBe("canceled");
    await expect(saveLegalDocument(document, shared, deps)).rejects.toThrow("unexpected answer");
  });

  it("uses the browser's save-file picker: saved, canceled, unsupported, other failures passed on", async () => {
    const written: string[] = [];
    const close = vi.fn(async () => {});
    const picker = vi.fn(async () => ({ createWritable: async () => ({ write: async (data: string) => void written.push(data), close }) }));
    const deps = (host: object | undefined) => ({ desktop: false, invoke: vi.fn(), pickerHost: host });

    expect(await saveMarkdownFile("a.md", "# A\n", deps({ showSaveFilePicker: picker }))).toBe("saved");
    expect(picker).toHaveBeenCalledWith({
      suggestedName: "a.md",
      types: [{ description: "Markdown document", accept: { "text/markdown": [".md"] } }],
    });
    expect(written).toEqual(["# A\n"]);
    expect(close).toHaveBeenCalledOnce();

    const abort = Object.assign(new Error("The user aborted a request."), { name: "AbortError" });
    expect(await saveMarkdownFile("a.md", "x", deps({ showSaveFilePicker: () => Promise.reject(abort) }))).toBe("canceled");
    expect(await saveMarkdownFile("a.md", "x", deps({}))).toBe("unsupported");
    expect(await saveMarkdownFile("a.md", "x", deps(undefined))).toBe("unsupported");
    const denied = Object.assign(new Error("denied"), { name: "NotAllowedError" });
    await expect(saveMarkdownFile("a.md", "x", deps({ showSaveFilePicker: () => Promise.reject(denied) }))).rejects.toThrow("denied");
  });

  it.each([
    ["saved", async () => "saved" as const, [["success", "Document enregistré"]]],
    ["canceled", async () => "canceled" as const, []],
    [
      "unsupported",
      async () => "unsupported" as const,
      [["error", "Enregistrement non disponible", "Utilisez l’application de bureau Corvantiline pour choisir où enregistrer le document."]],
    ],
    ["refused by the shell", () => Promise.reject(new Error("Could not save legal document: disk full")), [["error", "Échec de l’enregistrement"]]],
  ])("reports a save that ends %s with its toast only", async (_case, save, toasts) => {
    const shown: string[][] = [];
    await saveAndReport(LEGAL_TEXTS["fr-CA"], {
      save,
      showSuccess: (message) => shown.push(["success", message]),
      showError: (message, options) => shown.push(options ? ["error", message, options.description] : ["error", message]),
    });
    expect(shown).toEqual(toasts);
  });
});

/** A native menu in memory, answering the page's menu calls as the shell does. */
function fakeMenuBridge(options: { helpMissing?: boolean; installed?: boolean } = {}) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  let next = 1;
  const channels: ((message: unknown) => void)[] = [];
  const bridge: PageBridge = {
    channel: (onMessage) => {
      channels.push(onMessage);
      return { toJSON: () => `__CHANNEL__:${channels.length}` };
    },
    invoke: async (command, args) => {
      calls.push([command, args]);
      switch (command) {
        case "plugin:menu|create_default":
          return { rid: next++, id: "default", kind: "Menu" };
        case "plugin:menu|get":
          return options.helpMissing ? null : { rid: next++, id: args?.id, kind: "Submenu" };
        case "plugin:menu|new":
          return { rid: next++, id: "legal-information", kind: "MenuItem" };
        case "plugin:menu|set_as_app_menu":
          return options.installed && args?.rid !== 100 ? { rid: 100, id: "earlier", kind: "Menu" } : null;
        default:
          return null;
      }
    },
  };
  return { bridge, calls, channels, commands: () => calls.map(([command]) => command) };
}

describe("the Legal Information menu item", () => {
  it("goes first into Help, runs its action when chosen, and its remover restores the earlier menu once", async () => {
    const fake = fakeMenuBridge({ installed: true });
    const action = vi.fn();
    const remove = await installLegalInformationMenuItem(action, { desktop: true, loadBridge: async () => fake.bridge });
    expect(fake.commands()).toEqual([
      "plugin:menu|create_default",
      "plugin:menu|get",
      "plugin:menu|new",
      "plugin:menu|prepend",
      "plugin:menu|set_as_app_menu",
    ]);
    expect(fake.calls[1][1]).toMatchObject({ id: "corvantiline-help" });
    expect((fake.calls[2][1]!.options as Record<string, unknown>).text).toBe("Legal Information…");
    expect(fake.calls[3][1]).toMatchObject({ rid: 2, items: [{ rid: 3, kind: "MenuItem" }] });
    fake.channels[0](null);
    expect(action).toHaveBeenCalledOnce();

    await remove();
    await remove();
    expect(fake.calls.slice(5)).toEqual([
      ["plugin:menu|set_as_app_menu", { rid: 100 }],
      ["plugin:resources|close", { rid: 1 }],
    ]);
  });

  it("fails without a Help submenu after releasing the menu, and does nothing outside the desktop", async () => {
    const fake = fakeMenuBridge({ helpMissing: true });
    await expect(installLegalInformationMenuItem(vi.fn(), { desktop: true, loadBridge: async () => fake.bridge })).rejects.toThrow(
      "The native Help menu is unavailable.",
    );
    expect(fake.calls.at(-1)).toEqual(["plugin:resources|close", { rid: 1 }]);

    const loadBridge = vi.fn();
    const remove = await installLegalInformationMenuItem(vi.fn(), { desktop: false, loadBridge });
    await remove();
    expect(loadBridge).not.toHaveBeenCalled();
  });
});

describe("the menu item of a mounted host", () => {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("is removed once installed when the host unmounted during the installation, and on unmount otherwise", async () => {
    const early = fakeMenuBridge({ installed: true });
    const cleanup = installWhileMounted(vi.fn(), { desktop: true, loadBridge: async () => early.bridge });
    cleanup();
    for (let i = 0; i < 20; i += 1) await settle();
    expect(early.commands().slice(-2)).toEqual(["plugin:menu|set_as_app_menu", "plugin:resources|close"]);
    expect(early.calls.at(-2)![1]).toEqual({ rid: 100 });

    const late = fakeMenuBridge();
    const unmount = installWhileMounted(vi.fn(), { desktop: true, loadBridge: async () => late.bridge });
    for (let i = 0; i < 20; i += 1) await settle();
    expect(late.commands().at(-1)).toBe("plugin:menu|set_as_app_menu");
    unmount();
    await settle();
    expect(late.commands().at(-1)).toBe("plugin:resources|close");
  });

  it("only warns when the installation fails", async () => {
    const warn = vi.fn();
    installWhileMounted(vi.fn(), { desktop: true, loadBridge: async () => fakeMenuBridge({ helpMissing: true }).bridge }, warn);
    for (let i = 0; i < 20; i += 1) await settle();
    expect(warn).toHaveBeenCalledWith("Unable to install the Legal Information menu item.", new Error("The native Help menu is unavailable."));
  });
});
