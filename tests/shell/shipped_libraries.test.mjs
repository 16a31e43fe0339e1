// The third-party notices name every library the programs ship. What ships is read from the build
// itself: the libraries on the programs' link lines and the headers their objects included (which
// brings in the header-only ones), each traced to the Debian package it comes from.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

const buildDir = process.env.CORV_BUILD_DIR;
const sourceDir = resolve(import.meta.dirname, "../..");
const PROGRAMS = ["bin/corvantiline", "bin/corvantiline-core"];

// Debian packages whose code ends up in the programs, by the name the notices give them.
const SHIPPED = [
  [/^libboost/, "Boost (Beast, Asio)"],
  [/^libfmt/, "{fmt}"],
  [/^nlohmann-json/, "JSON for Modern C++ (nlohmann/json)"],
  [/^libmimalloc/, "mimalloc"],
  [/^libzstd/, "Zstandard (zstd)"],
  [/^libzip/, "libzip"],
  [/^libexpat/, "Expat"],
  [/^libbrotli/, "Brotli"],
  [/^libssl/, "OpenSSL (libcrypto)"],
  [/^libcpp-httplib/, "cpp-httplib"],
];
// The C and C++ runtimes and the system's desktop stack (GTK, GLib, WebKitGTK and what their
// headers pull in): used from the system, not shipped, named in the notices' closing sentence.
const SYSTEM = [
  /^libc6-dev$/, /^linux-libc-dev$/, /^libstdc\+\+-\d+-dev$/, /^libgcc-\d+-dev$/, /^gcc-\d+$/, /^libcrypt-dev$/,
  /^libgtk-3-dev$/, /^libglib2\.0-dev$/, /^libwebkit2gtk-4\.1-dev$/, /^libjavascriptcoregtk-4\.1-dev$/,
  /^libsoup-3\.0-dev$/, /^libcairo2-dev$/, /^libpango1\.0-dev$/, /^libharfbuzz-dev$/, /^libgdk-pixbuf-2\.0-dev$/,
  /^libatk1\.0-dev$/, /^libfreetype-dev$/, /^libfontconfig-dev$/, /^libpng-dev$/, /^libx11-dev$/, /^x11proto-dev$/,
  /^libxext-dev$/, /^libxrender-dev$/, /^libpixman-1-dev$/, /^libepoxy-dev$/, /^libwayland-dev$/, /^libfribidi-dev$/,
  /^zlib1g-dev$/, /^libffi-dev$/, /^libmount-dev$/, /^libblkid-dev$/, /^libselinux1-dev$/, /^libpcre2-dev$/,
  /^libsysprof-4-dev$/, /^libxkbcommon-dev$/, /^libxcb1-dev$/, /^libxau-dev$/, /^libxdmcp-dev$/, /^libgraphite2-dev$/,
];

const ninja = (...args) => execFileSync("ninja", ["-C", buildDir, ...args], { encoding: "utf8", maxBuffer: 1 << 28 });

// Where each input of the programs comes from: link-line files and libraries, and included headers.
function programInputs() {
  const targets = new Set();
  const objects = new Set();
  const files = new Set();
  for (const program of PROGRAMS) {
    const link = ninja("-t", "commands", program).trim().split("\n").at(-1).split(/\s+/);
    const searchDirs = link.filter((token) => token.startsWith("-L")).map((token) => token.slice(2));
    const library = (name) =>
      searchDirs.map((dir) => join(dir, `lib${name}.so`)).find((file) => existsSync(file)) ??
      execFileSync("gcc", [`-print-file-name=lib${name}.so`], { encoding: "utf8" }).trim();
    for (const token of link) {
      const own = /^lib\/lib([\w-]+)\.a$/.exec(token);
      if (own) targets.add(own[1]);
      else if (token.endsWith(".o")) objects.add(token);
      else if (/^-l/.test(token)) files.add(library(token.slice(2)));
      else if (/\.(so[\d.]*|a)$/.test(token)) files.add(resolve(buildDir, token));
    }
  }
  let current = null;
  for (const line of ninja("-t", "deps").split("\n")) {
    const head = /^(\S.*): #deps/.exec(line);
    if (head) {
      const object = head[1];
      const target = /CMakeFiles\/([\w-]+)\.dir\//.exec(object)?.[1];
      current = objects.has(object) || (target && targets.has(target)) ? object : null;
    } else if (current && line.trim()) {
      files.add(resolve(buildDir, line.trim()));
    }
  }
  return [...files].filter((file) => !file.startsWith(sourceDir + "/") || file.includes("/third_party/"));
}

function debianPackages(files) {
  const packages = new Map();
  const system = files.filter((file) => file.startsWith("/usr/"));
  for (let i = 0; i < system.length; i += 500) {
    const out = execFileSync("dpkg-query", ["-S", ...system.slice(i, i + 500)], { encoding: "utf8", maxBuffer: 1 << 26 });
    for (const line of out.split("\n").filter(Boolean)) {
      const [owners, file] = line.split(/: (?=\/)/);
      for (const owner of owners.split(", ")) packages.set(owner.replace(/:\w+$/, ""), file);
    }
  }
  return packages;
}

function noticedNativeComponents() {
  const text = readFileSync(join(sourceDir, "frontend/legal/documents/shared-third-party-component-notices.md"), "utf8");
  const section = text.split("## Components of the native program")[1].split("\n## ")[0];
  return section.split("\n").filter((line) => line.startsWith("| ") && !line.startsWith("| Component")).map((line) => line.split(" | ")[0].slice(2));
}

test("the notices name every library the programs ship, and only those", { skip: !buildDir && "CORV_BUILD_DIR is not set" }, () => {
  const files = programInputs();
  const shipped = new Set();
  if (files.some((file) => file.includes("/third_party/duckdb/"))) shipped.add("DuckDB");
  const unknown = [];
  for (const [name, example] of debianPackages(files)) {
    const component = SHIPPED.find(([pattern]) => pattern.test(name))?.[1];
    if (component) shipped.add(component);
    else if (!SYSTEM.some((pattern) => pattern.test(name))) unknown.push(`${name} (${example})`);
  }
  assert.deepEqual(unknown, [], "packages neither shipped nor system: add them to this test and, if shipped, to the notices");
  for (const expected of ["DuckDB", "Boost (Beast, Asio)", "{fmt}", "mimalloc"]) assert.ok(shipped.has(expected), expected);
  assert.deepEqual(noticedNativeComponents().sort(), [...shipped].sort());
});
