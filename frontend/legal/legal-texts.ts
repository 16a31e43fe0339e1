// The legal dialog's own texts in Canadian English and French; with no language chosen the dialog
// shows both, French first.
import type { LegalLocale } from "./legal-package-types";

export interface LegalTexts {
  title: string;
  description: string;
  timestampLabel: string;
  emailLabel: string;
  close: string;
  languageGroup: string;
  save: string;
  saveThirdParty: string;
  thirdPartyNote: string;
  saved: string;
  saveFailed: string;
  saveUnavailable: string;
  saveUnavailableDescription: string;
}

export const LEGAL_TEXTS: Record<LegalLocale, LegalTexts> = {
  "en-CA": {
    title: "Legal information",
    description: "Review or save the licence agreement and Privacy Notice, or save the Third-Party Notices.",
    timestampLabel: "Release Timestamp",
    emailLabel: "Email",
    close: "Close",
    languageGroup: "Document language",
    save: "Save…",
    saveThirdParty: "Save Third-Party Notices…",
    thirdPartyNote:
      "Corvantiline includes third-party software. The applicable copyright notices and licence terms are provided in the Third-Party Notices file.",
    saved: "Document saved",
    saveFailed: "Could not save document",
    saveUnavailable: "Saving is unavailable",
    saveUnavailableDescription: "Use the Corvantiline desktop application to choose where to save the document.",
  },
  "fr-CA": {
    title: "Documents juridiques",
    description:
      "Consultez ou enregistrez le contrat de licence et l’Avis de confidentialité, ou enregistrez les Avis relatifs aux tiers.",
    timestampLabel: "Horodatage de publication",
    emailLabel: "Courriel",
    close: "Fermer",
    languageGroup: "Langue des documents",
    save: "Enregistrer…",
    saveThirdParty: "Enregistrer les avis relatifs aux tiers…",
    thirdPartyNote:
      "Corvantiline comprend des logiciels de tiers. Les avis de droit d’auteur et les conditions de licence applicables sont fournis dans le fichier Avis relatifs aux tiers.",
    saved: "Document enregistré",
    saveFailed: "Échec de l’enregistrement",
    saveUnavailable: "Enregistrement non disponible",
    saveUnavailableDescription: "Utilisez l’application de bureau Corvantiline pour choisir où enregistrer le document.",
  },
};

/** The texts of the dialog before a language is chosen. */
export const BILINGUAL_TEXTS = {
  title: "Documents juridiques · Legal information",
  descriptionFr: "Choisissez d’abord une langue; aucune langue n’est présélectionnée.",
  descriptionEn: "Choose a language first; neither language is preselected.",
  promptFr: "Choisissez la langue des documents que vous souhaitez consulter. Aucune langue n’est présélectionnée.",
  promptEn: "Choose the language of the documents you want to review. Neither language is preselected.",
  close: "Fermer · Close",
} as const;
