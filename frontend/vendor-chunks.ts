// The libraries every screen needs, each in a chunk of its own that the page shell preloads: the
// component runtime, its DOM renderer, its element factory, the shared core of the headless UI
// primitives and the icon factory. They change less often than the page's own code, and the tab
// modules start without waiting for them one after the other.
import type { Plugin } from "vite";

export const SHELL_PRELOAD_CHUNKS = ["react", "react-dom", "jsx-runtime", "base-ui", "lucide"] as const;

const RULES: [RegExp, (typeof SHELL_PRELOAD_CHUNKS)[number]][] = [
  [/\/node_modules\/react\/(jsx-runtime|cjs\/react-jsx-runtime)/, "jsx-runtime"],
  [/\/node_modules\/react\//, "react"],
  [/\/node_modules\/(react-dom|scheduler)\//, "react-dom"],
  // What the primitives share (positioning, focus, rendering and store helpers); each primitive's own
  // parts stay in the chunk of the module that uses it.
  [/\/node_modules\/(@floating-ui\/|@base-ui\/utils\/|@base-ui\/react\/(utils|internals|floating-ui-react|merge-props|use-render|direction-provider|csp-provider)\/)/, "base-ui"],
  [/\/node_modules\/lucide-react\/dist\/esm\/(createLucideIcon|Icon|context|shared\/|defaultAttributes)/, "lucide"],
];

/** The vendor chunk of a module id, or undefined to leave it to the bundler. */
export function vendorChunk(id: string): string | undefined {
  const path = id.replaceAll("\\", "/").replace(/\?.*$/, "");
  for (const [pattern, chunk] of RULES) if (pattern.test(path)) return chunk;
  return undefined;
}

/**
 * The bundler preloads only the chunks the entry imports; the shell also preloads the other vendor
 * chunks (the primitives' core, which the first tab needs at once), after the entry's own preloads.
 */
export function shellPreloadPlugin(): Plugin {
  return {
    name: "corvantiline-shell-preloads",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        const bundle = context.bundle ?? {};
        const files = Object.values(bundle)
          .filter((item) => item.type === "chunk" && (SHELL_PRELOAD_CHUNKS as readonly string[]).includes(item.name))
          .sort((a, b) => SHELL_PRELOAD_CHUNKS.indexOf(a.name as never) - SHELL_PRELOAD_CHUNKS.indexOf(b.name as never))
          .map((item) => `/${item.fileName}`)
          .filter((href) => !html.includes(`href="${href}"`));
        if (files.length === 0) return html;
        const links = files.map((href) => `<link rel="modulepreload" crossorigin href="${href}">`).join("\n    ");
        const stylesheet = html.search(/<link rel="stylesheet"/);
        return stylesheet < 0
          ? html.replace("</head>", `    ${links}\n  </head>`)
          : `${html.slice(0, stylesheet)}${links}\n    ${html.slice(stylesheet)}`;
      },
    },
  };
}
