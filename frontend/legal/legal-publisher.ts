/** The publisher named in the legal documents and in the legal dialog's information line. */
export const LEGAL_PUBLISHER = Object.freeze({
  name: "Corvantiline Publisher",
  email: "legal@example.org",
});
