import { DownloadIcon } from "lucide-react";
import { invokeBackend, isDesktopRuntime } from "../shared/backend";
import { showErrorToast, showSuccessToast } from "../shared/toasts";
import { Button } from "../shared/ui/button";
import { LegalMarkdown } from "./legal-markdown";
import { LegalPackage } from "./legal-package";
import type { LegalDocument, LegalLocale } from "./legal-package-types";
import { THIRD_PARTY_DOCUMENT_ID } from "./legal-package-types";
import type { SaveFilePickerHost } from "./legal-save";
import { legalDocumentMarkdown, saveAndReport, saveLegalDocument } from "./legal-save";
import { LEGAL_TEXTS } from "./legal-texts";

const SAVE_DEPS = {
  desktop: isDesktopRuntime,
  invoke: (command: string, args: Record<string, unknown>) => invokeBackend(command, args),
  pickerHost: typeof window === "undefined" ? undefined : (window as unknown as SaveFilePickerHost),
};

function markdownOrNull(document: LegalDocument): string | null {
  try {
    return legalDocumentMarkdown(document, LegalPackage.sharedThirdPartyComponentNotices);
  } catch {
    return null;
  }
}

export function LegalDocumentView({ document, locale }: { document: LegalDocument; locale: LegalLocale }) {
  const texts = LEGAL_TEXTS[locale];
  const thirdParty = document.id === THIRD_PARTY_DOCUMENT_ID;
  const save = () =>
    void saveAndReport(texts, {
      save: () => saveLegalDocument(document, LegalPackage.sharedThirdPartyComponentNotices, SAVE_DEPS),
      showSuccess: (message) => showSuccessToast(message),
      showError: (message, options) => showErrorToast(message, options),
    });
  return (
    <section lang={locale} className="flex min-h-0 flex-1 flex-col gap-3">
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <h3 className="text-base font-semibold">{document.title}</h3>
          <p className="mt-0.5 text-xs break-all text-muted-foreground">
            Version {document.version} · SHA-256 {document.sha256}
          </p>
        </div>
        <Button variant="outline" size="sm" onClick={save}>
          <DownloadIcon aria-hidden />
          {thirdParty ? texts.saveThirdParty : texts.save}
        </Button>
      </div>
      <div
        data-testid={`legal-document-${document.id}-${locale}`}
        className="flex min-h-0 flex-1 flex-col overflow-hidden rounded-lg border bg-background"
      >
        {thirdParty ? (
          <p className="m-auto max-w-md p-6 text-center text-sm text-muted-foreground">{texts.thirdPartyNote}</p>
        ) : (
          <div className="min-h-0 flex-1 overflow-y-auto px-6 py-5 text-sm">
            <LegalMarkdown text={markdownOrNull(document) ?? document.text} />
          </div>
        )}
      </div>
    </section>
  );
}
