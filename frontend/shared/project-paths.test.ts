import { describe, expect, it } from "vitest";
import { folderPathProblem } from "./project-paths";

describe("folderPathProblem", () => {
  it("admits absolute paths and refuses relative ones and NUL characters", () => {
    const cases: [string, boolean][] = [
      ["/home/ana/project", true],
      ["  /srv/data  ", true],
      ["C:\\projects\\lake", true],
      ["\\\\server\\share", true],
      ["", true], // nothing typed yet: the Open button is disabled instead
      ["project", false],
      ["./project", false],
      ["../up", false],
      ["~/project", false],
      ["/tmp/x\u0000/etc", false],
    ];
    for (const [path, ok] of cases) expect(folderPathProblem(path) === null, JSON.stringify(path)).toBe(ok);
  });
});
