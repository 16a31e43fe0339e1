// Browser mode's access token: it reaches no other listener on the loopback address, calls without
// it are refused, and the page keeps working after a reload and in a second tab of the same page. A
// made-up token in the address is neither kept nor handed on, and a token the server refuses is
// dropped with the missing-token message.
import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifacts, assert, invoke, noUncaughtErrors, openPage, runFlows, session, startServer, tempDir, waitFor } from "./harness.mjs";

/** A data directory whose current project is an empty folder, so the page reopens it at start. */
function dataWithProject() {
  const data = tempDir("access-data");
  const project = join(tempDir("access-parent"), "access-project");
  mkdirSync(project);
  session(data, project, []);
  return data;
}

/** Another listener on the loopback address that records every request it gets. */
async function otherListener() {
  const seen = [];
  const listener = createServer((request, response) => {
    seen.push({ url: request.url, headers: request.headers });
    if (request.url === "/pixel.png") {
      response.writeHead(200, { "Content-Type": "image/png" });
      return response.end();
    }
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end('<!doctype html><title>elsewhere</title><img src="/pixel.png"><a href="/next">next</a>');
  });
  await new Promise((resolve) => listener.listen(0, "127.0.0.1", resolve));
  return { seen, port: listener.address().port, close: () => new Promise((resolve) => listener.close(resolve)) };
}

const currentProject = (page) => page.getByText("Current project: ").waitFor({ timeout: 20000 });

async function withServer(fn) {
  const server = await startServer(dataWithProject());
  try {
    await fn(server, new URL(server.url).searchParams.get("token"));
  } finally {
    await server.stop();
  }
}

await runFlows({
  "the token stays with the page: no cookie, no other listener, not in the address": (browser) =>
    withServer(async (server, token) => {
      const listener = await otherListener();
      const { context, page, record } = await openPage(browser, server.url);
      try {
        await currentProject(page);
        assert(!page.url().includes(token) && !page.url().includes("token="), `the address keeps no token: ${page.url()}`);
        const cookies = await context.cookies();
        assert(cookies.length === 0, `no cookie is set: ${JSON.stringify(cookies)}`);

        // Another listener on 127.0.0.1, visited in the same browser after the page, in a tab and
        // through an image and a link: nothing it receives carries the token.
        const other = await context.newPage();
        await other.goto(`http://127.0.0.1:${listener.port}/visit`);
        await other.click("a");
        await waitFor(() => listener.seen.some((entry) => entry.url === "/next"), "the listener saw the link followed");
        await page.evaluate((port) => {
          const image = new Image();
          image.src = `http://127.0.0.1:${port}/pixel.png?from=page`;
        }, listener.port).catch(() => {});
        await new Promise((resolve) => setTimeout(resolve, 300));
        const leaked = JSON.stringify(listener.seen);
        assert(!leaked.includes(token), `the other listener never sees the token: ${leaked.slice(0, 400)}`);
        assert(!listener.seen.some((entry) => entry.headers.cookie), `no cookie reaches the other listener: ${leaked.slice(0, 400)}`);
        await other.close();
        noUncaughtErrors(record);
      } finally {
        await context.close();
        await listener.close();
      }
    }),

  "calls without the header are refused; a reload and a second tab keep working": (browser) =>
    withServer(async (server) => {
      const { context, page, record } = await openPage(browser, server.url);
      try {
        await currentProject(page);
        const bare = await page.evaluate(async () => {
          const response = await fetch("/invoke", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ cmd: "project_status" }),
          });
          return { status: response.status, body: await response.json() };
        });
        assert(bare.status === 403 && bare.body.error === "forbidden", `a call without the header is refused: ${JSON.stringify(bare)}`);

        await page.reload();
        await currentProject(page);
        assert((await invoke(page, "project_status")).project_path?.endsWith("access-project"), "calls work after a reload");

        // A second tab on the bare address gets the token from the open page.
        const second = await context.newPage();
        await second.goto(new URL(server.url).origin + "/");
        await currentProject(second);
        assert((await invoke(second, "project_status")).project_path?.endsWith("access-project"), "calls work in the second tab");
        await second.screenshot({ path: join(artifacts, "access-second-tab.png") });
        noUncaughtErrors(record);
      } finally {
        await context.close();
      }

      // A tab of its own, with no page of the address open: it says how to get in.
      const lone = await openPage(browser, new URL(server.url).origin + "/");
      try {
        await lone.page.getByText(/has no access token/).first().waitFor({ timeout: 20000 });
        await lone.page.screenshot({ path: join(artifacts, "access-no-token.png") });
      } finally {
        await lone.context.close();
      }
    }),

  "a made-up token in the address locks out no tab; a refused stored token gives way to the message": (browser) =>
    withServer(async (server, token) => {
      const origin = new URL(server.url).origin;
      const { context, page, record } = await openPage(browser, server.url);
      try {
        await currentProject(page);
        // Another page opens the app's address with a token of its own making. It keeps nothing of it,
        // hands nothing on, and takes the right token from the open page instead.
        const forged = await context.newPage();
        await forged.goto(`${origin}/?token=${"0".repeat(64)}`);
        await currentProject(forged);
        assert((await forged.evaluate(() => sessionStorage.getItem("corvantiline.accessToken"))) === token, "the forged tab holds the real token");
        // A tab opened after it on the bare address is not locked out.
        const later = await context.newPage();
        await later.goto(`${origin}/`);
        await currentProject(later);
        assert((await invoke(later, "project_status")).project_path?.endsWith("access-project"), "calls work in the later tab");
        noUncaughtErrors(record);
      } finally {
        await context.close();
      }

      // A tab alone whose stored token the server no longer takes (a server started again): the first
      // call's refusal drops it and the page says it has no token (shown here in the dark theme; the
      // lone tab above shows the light one).
      const stale = await openPage(browser, `${origin}/`, { colorScheme: "dark" });
      try {
        await stale.page.evaluate(() => sessionStorage.setItem("corvantiline.accessToken", "f".repeat(64)));
        await stale.page.reload();
        await stale.page.getByText(/has no access token/).first().waitFor({ timeout: 20000 });
        await waitFor(
          async () => (await stale.page.evaluate(() => sessionStorage.getItem("corvantiline.accessToken"))) === null,
          "the refused token is dropped from the tab's storage",
        );
        await stale.page.screenshot({ path: join(artifacts, "access-refused-token.png") });
      } finally {
        await stale.context.close();
      }
    }),
});
