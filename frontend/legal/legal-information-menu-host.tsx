/** Mount point of the legal information dialog opened from the Help menu. */
export function LegalInformationMenuHost() {
  return null;
}
