// Made at build time from legal/documents (legal-package-build.ts); typed by legal-package.ts.
declare module "virtual:legal-package" {
  const legalPackage: unknown;
  export default legalPackage;
}
