import { Dialog as BaseDialog } from "@base-ui/react/dialog";
import { Tabs } from "@base-ui/react/tabs";
import { ScaleIcon } from "lucide-react";
import { useState } from "react";
import type { ButtonSize, ButtonVariant } from "../shared/ui/button";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../shared/ui/dialog";
import { LegalDocumentView } from "./legal-document-view";
import { LegalPackage, listedLegalDocuments } from "./legal-package";
import type { LegalDocumentId, LegalLocale } from "./legal-package-types";
import { LEGAL_PUBLISHER } from "./legal-publisher";
import { BILINGUAL_TEXTS, LEGAL_TEXTS } from "./legal-texts";

export interface LegalInformationDialogProps {
  initialLocale?: LegalLocale | null;
  triggerLabel?: string;
  buttonVariant?: ButtonVariant;
  buttonSize?: ButtonSize;
  initialDocumentId?: LegalDocumentId;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  showTrigger?: boolean;
}

const LANGUAGE_ORDER: LegalLocale[] = ["fr-CA", "en-CA"];

function InformationLine({ locale }: { locale: LegalLocale | null }) {
  const texts = LEGAL_TEXTS[locale ?? "en-CA"];
  return (
    <p className="rounded-md bg-muted px-3 py-2 text-xs text-muted-foreground">
      <span className="font-medium text-foreground">{LEGAL_PUBLISHER.name}</span>
      {" · "}Corvantiline {LegalPackage.appVersion}
      {" · "}
      {texts.timestampLabel}: {LegalPackage.releaseTimestampUtc}
      {" · "}
      {texts.emailLabel}: {LEGAL_PUBLISHER.email}
    </p>
  );
}

function LanguagePrompt({ onChoose }: { onChoose: (locale: LegalLocale) => void }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-6 text-center">
      <div className="max-w-xl space-y-1 text-sm text-muted-foreground">
        <p lang="fr-CA">{BILINGUAL_TEXTS.promptFr}</p>
        <p lang="en-CA">{BILINGUAL_TEXTS.promptEn}</p>
      </div>
      <div className="flex gap-3">
        {LANGUAGE_ORDER.map((locale) => (
          <Button key={locale} size="lg" lang={locale} className="min-w-36" onClick={() => onChoose(locale)}>
            {LegalPackage.locales[locale].label}
          </Button>
        ))}
      </div>
    </div>
  );
}

function LanguageSwitch({ locale, onChoose }: { locale: LegalLocale; onChoose: (locale: LegalLocale) => void }) {
  return (
    <div role="group" aria-label={LEGAL_TEXTS[locale].languageGroup} className="inline-flex w-fit rounded-lg border p-0.5">
      {LANGUAGE_ORDER.map((entry) => (
        <Button
          key={entry}
          variant={entry === locale ? "secondary" : "ghost"}
          size="sm"
          lang={entry}
          aria-pressed={entry === locale}
          onClick={() => onChoose(entry)}
        >
          {LegalPackage.locales[entry].label}
        </Button>
      ))}
    </div>
  );
}

function DocumentTabs({
  locale,
  documentId,
  onChoose,
}: {
  locale: LegalLocale;
  documentId: LegalDocumentId;
  onChoose: (id: LegalDocumentId) => void;
}) {
  const documents = listedLegalDocuments(locale);
  const shown = documents.find((document) => document.id === documentId) ?? documents[0];
  return (
    <Tabs.Root
      orientation="vertical"
      value={shown.id}
      onValueChange={(value) => onChoose(value as LegalDocumentId)}
      className="flex min-h-0 flex-1 gap-4"
    >
      <Tabs.List className="flex w-[clamp(12rem,24%,17rem)] shrink-0 flex-col gap-1">
        {documents.map((document) => (
          <Tabs.Tab
            key={document.id}
            value={document.id}
            className={cn(
              "rounded-md px-3 py-2 text-left text-sm whitespace-normal text-muted-foreground transition-colors outline-none",
              "hover:bg-muted/50 hover:text-foreground focus-visible:ring-3 focus-visible:ring-ring/50",
              "data-active:bg-muted data-active:font-medium data-active:text-foreground",
            )}
          >
            {document.title}
          </Tabs.Tab>
        ))}
      </Tabs.List>
      <Tabs.Panel value={shown.id} className="flex min-h-0 min-w-0 flex-1 flex-col outline-none">
        <LegalDocumentView key={`${locale}/${shown.id}`} document={shown} locale={locale} />
      </Tabs.Panel>
    </Tabs.Root>
  );
}

export function LegalInformationDialog({
  initialLocale = "en-CA",
  triggerLabel = "Legal information",
  buttonVariant = "outline",
  buttonSize = "default",
  initialDocumentId = "CV-P1-EULA",
  open,
  onOpenChange,
  showTrigger = true,
}: LegalInformationDialogProps) {
  const [locale, setLocale] = useState<LegalLocale | null>(initialLocale);
  const [documentId, setDocumentId] = useState<LegalDocumentId>(initialDocumentId);
  const [inputs, setInputs] = useState({ initialLocale, initialDocumentId });
  if (inputs.initialLocale !== initialLocale || inputs.initialDocumentId !== initialDocumentId) {
    setInputs({ initialLocale, initialDocumentId });
    setLocale(initialLocale);
    setDocumentId(initialDocumentId);
  }
  const texts = locale ? LEGAL_TEXTS[locale] : null;

  return (
    <Dialog open={open} onOpenChange={onOpenChange ? (next) => onOpenChange(next) : undefined}>
      {showTrigger && (
        <BaseDialog.Trigger render={<Button variant={buttonVariant} size={buttonSize} />}>
          <ScaleIcon aria-hidden />
          {triggerLabel}
        </BaseDialog.Trigger>
      )}
      <DialogContent
        showCloseButton={false}
        lang={locale ?? undefined}
        className="flex h-[min(88vh,58rem,calc(100vh-2rem))] flex-col gap-4 sm:max-w-[min(96vw,74rem)]"
      >
        <DialogHeader>
          <DialogTitle className="text-lg">
            {texts ? (
              texts.title
            ) : (
              <>
                <span lang="fr-CA">Documents juridiques</span> · <span lang="en-CA">Legal information</span>
              </>
            )}
          </DialogTitle>
          <DialogDescription>
            {texts ? (
              texts.description
            ) : (
              <>
                <span lang="fr-CA">{BILINGUAL_TEXTS.descriptionFr}</span>{" "}
                <span lang="en-CA">{BILINGUAL_TEXTS.descriptionEn}</span>
              </>
            )}
          </DialogDescription>
        </DialogHeader>
        <InformationLine locale={locale} />
        {locale ? (
          <>
            <LanguageSwitch locale={locale} onChoose={setLocale} />
            <DocumentTabs locale={locale} documentId={documentId} onChoose={setDocumentId} />
          </>
        ) : (
          <LanguagePrompt onChoose={setLocale} />
        )}
        {/* The close button sits at the footer's start: the toast host is anchored bottom-right, and a
            save's toast would otherwise cover the only way out of the dialog. */}
        <DialogFooter className="sm:justify-start">
          <BaseDialog.Close render={<Button variant="outline" />}>{texts ? texts.close : BILINGUAL_TEXTS.close}</BaseDialog.Close>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
