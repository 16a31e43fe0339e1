/** The Dataset update progress dialog; its content comes with the File Manager. */
export function SyncProgressDialog() {
  return null;
}
