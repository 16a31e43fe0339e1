// Browser flows: the page served by `corvantiline --serve` on a temporary data directory, driven in
// Debian's Chromium. Screenshots go to build/test-artifacts/browser.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { copyFileSync } from "node:fs";
import {
  artifacts, assert, core, invoke, noUncaughtErrors, openPage, rewriteAnswers, root, runFlows, startServer, tempDir,
  updateDataset, waitFor,
} from "./harness.mjs";

// The real receiver-log exports are read in place from the shared folder beside the repository.
const realLog = join(root, "..", "shared", "fixtures", "real", "VR2AR-69_555438.csv");

const header = (page) => page.getByTestId("app-header");
const switcher = (page) => page.getByTestId("project-switcher");
const banner = (page) => page.getByTestId("project-open-error");

async function openByPath(page, path) {
  await switcher(page).getByRole("button").first().click();
  await page.getByRole("menuitem", { name: "Choose new directory…" }).click();
  const dialog = page.getByTestId("project-folder-dialog");
  await dialog.getByRole("textbox").fill(path);
  await dialog.getByRole("button", { name: "Open" }).click();
}

async function expectProject(page, name) {
  await waitFor(async () => (await switcher(page).innerText()).includes(`Current project: ${name}`), `project ${name} shown`);
  await waitFor(async () => (await switcher(page).getByRole("button").first().innerText()).includes("Change project"), "Change project");
}


const flows = {
  async "first start: frame, keyboard and modules fetched on need"(browser) {
    const data = tempDir("data");
    const server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      const tablist = page.getByRole("tablist", { name: "Application sections" });
      const tabs = await tablist.getByRole("tab").allInnerTexts();
      assert(JSON.stringify(tabs) === JSON.stringify(["File Manager", "Metadata Composer", "Data Explorer"]), `tabs ${tabs}`);
      await waitFor(async () => (await header(page).innerText()).includes("No current project"), "No current project");
      assert((await switcher(page).getByRole("button").first().innerText()).includes("Open project"), "Open project");
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(artifacts, "first-start-light.png") });
      for (const lazy of ["metadata-tab", "records-tab", "project-switcher", "theme-toggle"]) {
        assert(!record.modules.includes(lazy), `${lazy} fetched before it was needed`);
      }
      const filesTab = page.getByRole("tab", { name: "File Manager" });
      await filesTab.focus();
      const keys = [
        ["ArrowLeft", "records-tab"],
        ["Home", "files-tab"],
        ["End", "records-tab"],
        ["ArrowRight", "files-tab"],
        ["ArrowRight", "metadata-tab"],
      ];
      for (const [key, id] of keys) {
        await page.keyboard.press(key);
        const state = await page.evaluate(() => ({
          focused: document.activeElement?.id,
          selected: document.querySelector('[role="tab"][aria-selected="true"]')?.id,
          panel: document.querySelector('[role="tabpanel"]')?.id,
        }));
        assert(state.focused === id && state.selected === id, `${key}: ${JSON.stringify(state)}`);
      }
      await waitFor(() => record.modules.includes("metadata-tab") && record.modules.includes("records-tab"), "tab modules fetched on focus");
      await switcher(page).getByRole("button").first().hover();
      await waitFor(() => record.modules.includes("project-switcher"), "switcher fetched on hover");
      await page.getByRole("button", { name: "Change theme" }).click();
      await waitFor(() => record.modules.includes("theme-toggle"), "theme menu fetched on click");
      await page.getByRole("menuitemradio", { name: "Dark" }).waitFor();
      await page.keyboard.press("Escape");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "open, switch, close and reopen after a restart"(browser) {
    const data = tempDir("data");
    const first = join(tempDir("parent-a"), "Lake Alpha");
    const second = join(tempDir("parent-b"), "Lake Beta");
    mkdirSync(first);
    mkdirSync(second);
    let server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      await openByPath(page, first);
      await expectProject(page, "Lake Alpha");
      await openByPath(page, second);
      await expectProject(page, "Lake Beta");
      await switcher(page).getByRole("button").first().click();
      const entry = page.getByRole("menuitem", { name: /Lake Alpha/ });
      const entryText = await entry.innerText();
      assert(entryText.includes(join(first, "..")), `recent entry shows its parent folder: ${entryText}`);
      await page.screenshot({ path: join(artifacts, "switcher-menu.png") });
      await entry.click();
      await expectProject(page, "Lake Alpha");
      await switcher(page).getByRole("button").first().click();
      await page.getByRole("menuitem", { name: "Close project" }).click();
      await waitFor(async () => (await switcher(page).innerText()).includes("No current project"), "closed");
      await openByPath(page, second);
      await expectProject(page, "Lake Beta");
      noUncaughtErrors(record);
      await context.close();

      await server.stop();
      server = await startServer(data);
      const reopened = await openPage(browser, server.url);
      await expectProject(reopened.page, "Lake Beta");
      assert(reopened.record.invokes.includes("project_open"), "the last project reopens by itself");
      await reopened.page.screenshot({ path: join(artifacts, "reopened-project.png") });
      noUncaughtErrors(reopened.record);
      await reopened.context.close();
    } finally {
      await server.stop();
    }
  },

  async "a records database that needs repair"(browser) {
    const data = tempDir("data");
    const project = join(tempDir("parent"), "Repair Lake");
    mkdirSync(project);
    copyFileSync(realLog, join(project, "VR2AR-69_555438.csv"));
    const applied = updateDataset(data, project);
    rmSync(applied.status.records_db_path, { force: true });
    const updated = join(tempDir("parent"), "Updated Lake");
    mkdirSync(updated);
    copyFileSync(realLog, join(updated, "VR2AR-69_555438.csv"));
    updateDataset(data, updated);
    core(data, "project_close");
    const server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      await waitFor(async () => (await header(page).innerText()).includes("No current project"), "start");
      await openByPath(page, project);
      const dialog = page.getByTestId("records-recovery-dialog");
      await dialog.waitFor();
      const text = await dialog.innerText();
      for (const part of ["Dataset database needs repair", "Project", "Records database", "Reason", project]) {
        assert(text.includes(part), `recovery dialog shows ${part}: ${text}`);
      }
      await page.screenshot({ path: join(artifacts, "repair-dialog.png") });
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert((await switcher(page).innerText()).includes("No current project"), "Cancel leaves no project open");
      await openByPath(page, project);
      await page.getByTestId("records-recovery-dialog").getByRole("button", { name: "Open for repair" }).click();
      await expectProject(page, "Repair Lake");
      assert((await page.locator('[role="alert"]').count()) === 0, "the repair open's answers pass their checks");
      await openByPath(page, updated);
      await expectProject(page, "Updated Lake");
      assert((await page.locator('[role="alert"]').count()) === 0, "a project after an update passes every check");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "a folder that cannot be opened"(browser) {
    const data = tempDir("data");
    const missing = join(tempDir("parent"), "Not There");
    const server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      // A relative path means the server's working directory, which the user cannot see: refused in
      // the dialog, before anything is sent.
      await switcher(page).getByRole("button").first().click();
      await page.getByRole("menuitem", { name: "Choose new directory…" }).click();
      const dialog = page.getByTestId("project-folder-dialog");
      await dialog.getByRole("textbox").fill("survey/2024");
      await dialog.getByTestId("project-folder-path-problem").waitFor();
      assert(await dialog.getByRole("button", { name: "Open" }).isDisabled(), "Open is disabled for a relative path");
      await page.screenshot({ path: join(artifacts, "folder-dialog-relative-path.png") });
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      await openByPath(page, missing);
      const alert = banner(page);
      await alert.waitFor();
      const text = await alert.innerText();
      for (const part of ["Project could not be opened", missing, "Result: No project is currently open.", "Backend error details: "]) {
        assert(text.includes(part), `banner shows ${part}: ${text}`);
      }
      assert(!/Backend error details: Failed to open project\.$/.test(text.trim()), "the back end's own text is shown");
      await page.screenshot({ path: join(artifacts, "open-error-banner.png") });
      await alert.getByRole("button", { name: "Dismiss project open error" }).click();
      await alert.waitFor({ state: "detached" });
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "theme and tab survive a restart; system scheme; corrupt preferences"(browser) {
    const data = tempDir("data");
    let server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      await page.getByRole("button", { name: "Change theme" }).click();
      await page.getByRole("menuitemradio", { name: "Dark" }).click();
      await page.getByRole("tab", { name: "Metadata Composer" }).click();
      const file = join(data, "ui-preferences.json");
      await waitFor(() => {
        if (!existsSync(file)) return false;
        const saved = JSON.parse(readFileSync(file, "utf8"));
        return saved.theme === "dark" && saved.active_tab === "metadata";
      }, "preferences saved within a second", 1000);
      noUncaughtErrors(record);
      await context.close();

      await server.stop();
      server = await startServer(data);
      const again = await openPage(browser, server.url);
      await waitFor(() => again.page.evaluate(() => document.documentElement.classList.contains("dark")), "dark after restart");
      await waitFor(
        async () => (await again.page.getByRole("tab", { name: "Metadata Composer" }).getAttribute("aria-selected")) === "true",
        "Metadata Composer after restart",
      );
      // The browser draws its own parts (scrollbars, form controls) dark too.
      const rootScheme = (page) => page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
      assert((await rootScheme(again.page)) === "dark", `root color-scheme ${await rootScheme(again.page)}`);
      await again.page.waitForTimeout(300);
      await again.page.screenshot({ path: join(artifacts, "dark-metadata.png") });
      await again.context.close();

      const system = await openPage(browser, server.url, { colorScheme: "dark" });
      await system.page.getByRole("button", { name: "Change theme" }).click();
      await system.page.getByRole("menuitemradio", { name: "Light" }).click();
      await waitFor(() => system.page.evaluate(() => !document.documentElement.classList.contains("dark")), "light");
      assert((await rootScheme(system.page)) === "light", `root color-scheme ${await rootScheme(system.page)}`);
      await system.page.getByRole("button", { name: "Change theme" }).click();
      await system.page.getByRole("menuitemradio", { name: "System" }).click();
      await waitFor(() => system.page.evaluate(() => document.documentElement.classList.contains("dark")), "system follows dark");
      assert((await rootScheme(system.page)) === "light dark", `root color-scheme ${await rootScheme(system.page)}`);
      await system.context.close();

      await server.stop();
      writeFileSync(file, "{ this is not json");
      server = await startServer(data);
      const corrupt = await openPage(browser, server.url);
      await waitFor(() => corrupt.record.warnings.some((w) => w.includes("Application settings were recovered")), "recovery warning");
      assert(
        await corrupt.page.getByRole("tab", { name: "File Manager" }).getAttribute("aria-selected") === "true",
        "defaults after a corrupt file",
      );
      assert((await corrupt.page.locator('[role="alert"]').count()) === 0, "no banner for a corrupt preferences file");
      noUncaughtErrors(corrupt.record);
      await corrupt.context.close();
    } finally {
      await server.stop();
    }
  },

  async "tampered answers"(browser) {
    const data = tempDir("data");
    const project = join(tempDir("parent"), "Tampered Lake");
    mkdirSync(project);
    const server = await startServer(data);
    try {
      const one = await openPage(browser, null);
      await rewriteAnswers(one.page, "project_open", (answer) => ({ ...answer, extra: true }));
      await one.page.goto(server.url);
      await openByPath(one.page, project);
      await banner(one.page).waitFor();
      const text = await banner(one.page).innerText();
      for (const part of [
        "Project open did not finish cleanly",
        "The current project remains open at",
        "Invalid project_open response: <root>: Invalid input",
      ]) {
        assert(text.includes(part), `tampered project_open: ${part} in ${text}`);
      }
      await one.page.screenshot({ path: join(artifacts, "tampered-project-open.png") });
      noUncaughtErrors(one.record);
      // The server still has the project open: it is closed there, as the page would close it, so the
      // next page starts without one. A driver run beside the server only clears the history.
      const closed = await invoke(one.page, "project_close");
      assert(closed.project_path === null, `project_close through the server: ${JSON.stringify(closed)}`);
      await one.context.close();

      const two = await openPage(browser, null);
      await rewriteAnswers(two.page, "load_status", (answer) => ({ ...answer, surprise: 1 }));
      await two.page.goto(server.url);
      await waitFor(async () => two.record.invokes.includes("load_status"), "the start-up's refresh");
      assert((await header(two.page).innerText()).includes("No current project"), "no current project at the start");
      await openByPath(two.page, project);
      await banner(two.page).waitFor();
      const rolledBack = await banner(two.page).innerText();
      assert(rolledBack.includes("Invalid load_status response: <root>: Invalid input"), `load_status text: ${rolledBack}`);
      assert((await switcher(two.page).innerText()).includes("No current project"), "the open was rolled back");
      noUncaughtErrors(two.record);
      await two.context.close();

      const three = await openPage(browser, null);
      await rewriteAnswers(three.page, "settings_get", (answer) => ({ ...answer, settings: { ...answer.settings, version: 2 } }));
      await three.page.goto(server.url);
      await waitFor(() => three.record.warnings.some((w) => w.includes("Failed to load application settings")), "warning");
      assert((await three.page.locator('[role="alert"]').count()) === 0, "no banner for unreadable settings");
      await three.page.waitForTimeout(1000);
      assert(!three.record.invokes.includes("settings_set"), "unreadable settings are not overwritten by the defaults");
      noUncaughtErrors(three.record);
      await three.context.close();
    } finally {
      await server.stop();
    }
  },
};

await runFlows(flows);
