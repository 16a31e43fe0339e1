// The legal information dialog in Chromium against browser mode, with the desktop bridge's test
// double on the page: the Help-menu item, the bilingual prompt, French and English documents, the
// saves and their toasts, and screenshots in both languages and themes.
import { createHash } from "node:crypto";
import { join } from "node:path";
import { openDesktopLikePage } from "./bridge-double.mjs";
import { artifacts, assert, openPage, runFlows, startServer, tempDir, waitFor } from "./harness.mjs";

const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");

async function openLegalDialog(page) {
  await waitFor(() => page.evaluate(() => window.__bridgeDouble.helpItems().length > 0), "the Help menu item installed");
  await page.evaluate(() => window.__bridgeDouble.chooseMenuItem("legal-information"));
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  return dialog;
}

async function shownDigest(dialog) {
  const line = await dialog.getByText(/SHA-256 [0-9a-f]{64}/).innerText();
  return /SHA-256 ([0-9a-f]{64})/.exec(line)[1];
}

const toastTexts = (page) => page.locator("[data-sonner-toast]").allInnerTexts();

async function flow(browser) {
  const server = await startServer(tempDir("legal-data"));
  try {
    const { page, record, context } = await openDesktopLikePage(openPage, browser, server.url);
    const dialog = await openLegalDialog(page);

    // The page's menu work: the default menu, Help by its id, the item put first, the menu installed.
    const commands = await page.evaluate(() => window.__bridgeDouble.menuCalls.map((call) => call.command));
    assert(
      JSON.stringify(commands.slice(0, 5)) ===
        JSON.stringify(["plugin:menu|create_default", "plugin:menu|get", "plugin:menu|new", "plugin:menu|prepend", "plugin:menu|set_as_app_menu"]),
      `menu calls: ${commands}`,
    );
    const help = await page.evaluate(() => window.__bridgeDouble.helpItems());
    assert(help[0] === "Legal Information…", `Help starts with the item: ${help}`);

    assert((await dialog.getByRole("heading").first().innerText()) === "Documents juridiques · Legal information", "bilingual title");
    assert((await dialog.innerText()).includes("Choose the language of the documents you want to review. Neither language is preselected."), "prompt");
    await page.screenshot({ path: join(artifacts, "legal-prompt-light.png") });

    await dialog.getByRole("button", { name: "Français" }).click();
    const tabs = await dialog.getByRole("tab").allInnerTexts();
    assert(tabs.length === 3 && tabs.includes("Avis de confidentialité") && !tabs.includes("Avis relatifs à la version"), `tabs: ${tabs}`);
    await dialog.getByRole("tab", { name: "Avis de confidentialité" }).click();
    await dialog.getByTestId("legal-document-CV-P1-PRIVACY-fr-CA").waitFor();
    await page.screenshot({ path: join(artifacts, "legal-fr-light.png") });

    await dialog.getByRole("button", { name: "Fermer" }).click();
    await dialog.waitFor({ state: "hidden" });
    const again = await openLegalDialog(page);
    assert((await again.getByRole("heading").first().innerText()) === "Documents juridiques", "French kept after reopening");
    assert(
      (await again.getByRole("tab", { name: "Avis de confidentialité" }).getAttribute("aria-selected")) === "true",
      "the privacy notice stays chosen",
    );

    // Saves: true shows the toast, false nothing, a refusal only the failure text.
    await page.evaluate(() => window.__bridgeDouble.saveAnswers.push(true, false, "Could not save legal document: disk full"));
    const save = again.getByRole("button", { name: "Enregistrer…" });
    await save.click();
    await waitFor(async () => (await toastTexts(page)).some((text) => text.includes("Document enregistré")), "saved toast");
    const [saved] = await page.evaluate(() => window.__bridgeDouble.saves);
    assert(saved.suggestedFilename === "CV-P1-PRIVACY-fr-CA-1.0-beta.2.md", `file name ${saved.suggestedFilename}`);
    assert(sha256(saved.contents) === (await shownDigest(again)), "the saved text has the digest shown");
    await save.click();
    await waitFor(() => page.evaluate(() => window.__bridgeDouble.saves.length === 2), "second save sent");
    await save.click();
    await waitFor(async () => (await toastTexts(page)).some((text) => text.includes("Échec de l’enregistrement")), "failure toast");
    const toasts = await toastTexts(page);
    assert(toasts.length === 2 && !toasts.some((text) => text.includes("disk full")), `toasts: ${toasts}`);

    await again.getByRole("button", { name: "English" }).click();
    assert((await again.getByRole("tab", { name: "Privacy Notice" }).getAttribute("aria-selected")) === "true", "English keeps the document");
    await again.getByTestId("legal-document-CV-P1-PRIVACY-en-CA").waitFor();
    await page.screenshot({ path: join(artifacts, "legal-en-light.png") });
    await again.getByRole("tab", { name: "Third-Party Notices" }).click();
    await again.getByText("Corvantiline includes third-party software.").waitFor();
    await page.screenshot({ path: join(artifacts, "legal-third-party-light.png") });
    await again.getByRole("button", { name: "Save Third-Party Notices…" }).click();
    await waitFor(() => page.evaluate(() => window.__bridgeDouble.saves.length === 4), "third-party save sent");
    const thirdParty = (await page.evaluate(() => window.__bridgeDouble.saves))[3];
    assert(sha256(thirdParty.contents) === (await shownDigest(again)), "the joined third-party text has the digest shown");
    assert(thirdParty.contents.includes("| maplibre-gl |") && thirdParty.contents.includes("| mimalloc |") && !thirdParty.contents.includes("{{"), "the shared notices are joined in");

    assert(record.errors.length === 0, `console errors: ${record.errors.join(" | ")}`);
    await context.close();

    // Dark theme, both languages, at the smaller window size too.
    const dark = await openDesktopLikePage(openPage, browser, server.url, { context: { colorScheme: "dark" } });
    const darkDialog = await openLegalDialog(dark.page);
    await dark.page.screenshot({ path: join(artifacts, "legal-prompt-dark.png") });
    await darkDialog.getByRole("button", { name: "English" }).click();
    await dark.page.screenshot({ path: join(artifacts, "legal-en-dark.png") });
    await darkDialog.getByRole("button", { name: "Français" }).click();
    await dark.page.screenshot({ path: join(artifacts, "legal-fr-dark.png") });
    await dark.page.setViewportSize({ width: 1100, height: 720 });
    await dark.page.screenshot({ path: join(artifacts, "legal-fr-dark-1100.png") });
    assert(dark.record.errors.length === 0, `console errors: ${dark.record.errors.join(" | ")}`);
    await dark.context.close();
  } finally {
    await server.stop();
  }
}

await runFlows({ "legal information from the Help menu": flow });
