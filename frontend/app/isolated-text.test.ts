import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { withIsolatedName } from "../shared/isolated-text";
import { CurrentProjectText } from "./project-switcher-label";

const markup = (node: Parameters<typeof renderToStaticMarkup>[0]) => renderToStaticMarkup(node);
const spoof = "/data/\u202Egpj.evil";

describe("names with bidirectional controls are isolated", () => {
  it.each([
    ["a path inside a sentence", withIsolatedName(`The project may still be open at ${spoof}; current status could not be confirmed.`, spoof),
      `The project may still be open at <bdi>${spoof}</bdi>; current status could not be confirmed.`],
    ["a sentence without the name", withIsolatedName("No project is currently open.", spoof), "No project is currently open."],
    ["the current project's folder name", createElement(CurrentProjectText, { root: spoof }), "<bdi class=\"font-medium\">\u202Egpj.evil</bdi>"],
  ])("%s", (_label, node, expected) => {
    expect(markup(createElement("p", null, node))).toContain(expected);
  });
});
