import js from "@eslint/js";
import globals from "globals";
import path from "node:path";
import { fileURLToPath } from "node:url";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

const frontendDir = path.dirname(fileURLToPath(import.meta.url));

// The page's floors (frontend/README.md): the shared layer and the page's styles and assets at the
// bottom, the tab folders above it, the frame (app/) and the test pages (tests/) on top. A folder
// imports its own files and the floors below it; tab folders never import one another.
const GROUND = new Set(["shared", "styles", "public"]);
const TOP = new Set(["app", "tests"]);
const floorOf = (folder) => (GROUND.has(folder) ? 0 : TOP.has(folder) ? 2 : 1);
const FLOOR_NAMES = ["the shared layer", "a tab folder", "the frame"];

const floorsRule = {
  meta: {
    type: "problem",
    docs: { description: "Imports run down the page's floors: shared/ ← the tab folders ← app/" },
    messages: {
      upward:
        "{{from}}/ is {{fromFloor}} and may not import {{to}}/ ({{toFloor}}): the shared layer imports only itself, a tab folder only itself and the shared layer.",
    },
    schema: [],
  },
  create(context) {
    const relativeFile = path.relative(frontendDir, context.filename);
    const [from, ...rest] = relativeFile.split(path.sep);
    if (relativeFile.startsWith("..") || rest.length === 0) return {};
    const check = (source) => {
      if (!source || typeof source.value !== "string" || !source.value.startsWith(".")) return;
      const target = path.relative(frontendDir, path.resolve(path.dirname(context.filename), source.value));
      const to = target.split(path.sep)[0];
      if (target.startsWith("..") || to === from) return;
      const fromFloor = floorOf(from);
      const toFloor = floorOf(to);
      if (fromFloor === 2 || toFloor < fromFloor || (fromFloor === 0 && toFloor === 0)) return;
      context.report({
        node: source,
        messageId: "upward",
        data: { from, to, fromFloor: FLOOR_NAMES[fromFloor], toFloor: FLOOR_NAMES[toFloor] },
      });
    };
    return {
      ImportDeclaration: (node) => check(node.source),
      ExportAllDeclaration: (node) => check(node.source),
      ExportNamedDeclaration: (node) => check(node.source),
      ImportExpression: (node) => check(node.source),
      TSImportType: (node) => check(node.source),
    };
  },
};

export default tseslint.config(
  { ignores: ["dist", "node_modules"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks, layout: { rules: { floors: floorsRule } } },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      "layout/floors": "error",
    },
  },
);
