import { ESLint } from "eslint";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";

const frontendDir = fileURLToPath(new URL(".", import.meta.url));
const eslint = new ESLint({ cwd: frontendDir });

async function floorProblems(file: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: `${frontendDir}${file}` });
  return result.messages.filter((message) => message.ruleId === "layout/floors").map((message) => message.message);
}

describe("the floors rule", () => {
  // Loading the configuration and its parsers takes a few seconds the first time.
  beforeAll(() => floorProblems("shared/x.ts", ""), 60_000);

  it.each([
    ["shared/ imports a tab", "shared/workspace.ts", 'import { x } from "../records/timeline";', "shared/ is the shared layer and may not import records/ (a tab folder)"],
    ["the kit imports the frame", "shared/ui/button.tsx", 'import { x } from "../../app/tab-store";', "shared/ is the shared layer and may not import app/ (the frame)"],
    ["a tab imports another tab", "records/use-x.ts", 'import { x } from "../files/files-store";', "records/ is a tab folder and may not import files/ (a tab folder)"],
    ["a tab fetches another tab", "records/x.ts", 'export const m = () => import("../metadata/metadata-tab");', "records/ is a tab folder and may not import metadata/"],
    ["a tab names the frame's types", "files/x.ts", 'export type M = typeof import("../app/frame-modules");', "files/ is a tab folder and may not import app/"],
    ["a tab re-exports another tab", "metadata/x.ts", 'export * from "../legal/legal-texts";', "metadata/ is a tab folder and may not import legal/"],
  ])("refuses: %s", async (_case, file, code, message) => {
    const problems = await floorProblems(file, code);
    expect(problems).toHaveLength(1);
    expect(problems[0]).toContain(message);
  });

  it.each([
    ["a tab imports the shared layer", "records/x.ts", 'import { x } from "../shared/backend";\nimport { y } from "../shared/ui/button";'],
    ["a tab imports itself", "records/x.ts", 'import { x } from "./timeline";\nexport { y } from "./time-bins";'],
    ["the frame imports a tab", "app/x.tsx", 'import { x } from "../records/records-tab";'],
    ["the frame's campaign drives the tabs", "app/media-campaign/x.ts", 'const m = await import("../../files/files-store");\nexport default m;'],
    ["a test page mounts a tab", "tests/metadata-grid-page/x.tsx", 'import { x } from "../../metadata/metadata-grid";'],
    ["the shared layer imports the styles and packages", "shared/x.ts", 'import "../styles/index.css";\nimport { create } from "zustand";\nexport { create };'],
  ])("allows: %s", async (_case, file, code) => {
    expect(await floorProblems(file, code)).toEqual([]);
  });
});
