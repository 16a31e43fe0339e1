// The minimal page: shows the back end's project status through whichever bridge it finds, and in
// the media-campaign mode opens the request's project and reports the result.

const desktop = typeof window.__CORVANTILINE__ === "object" && window.__CORVANTILINE__ !== null;

function camelCaseKey(key) {
  return key.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

function toCamelCaseArgs(args) {
  if (args === undefined) return undefined;
  const out = {};
  for (const [key, value] of Object.entries(args)) out[camelCaseKey(key)] = value;
  return out;
}

// Browser mode: the token of the address the page was opened with, dropped from the address and
// kept for this tab, sent in a header with every call.
function accessToken() {
  const url = new URL(location.href);
  const offered = url.searchParams.get("token");
  if (offered) {
    url.searchParams.delete("token");
    history.replaceState(history.state, "", url.pathname + url.search + url.hash);
    sessionStorage.setItem("corvantiline.accessToken", offered);
  }
  return sessionStorage.getItem("corvantiline.accessToken") || "";
}

const token = desktop ? "" : accessToken();

async function invoke(cmd, args) {
  if (desktop) return window.__CORVANTILINE__.invoke(cmd, toCamelCaseArgs(args));
  const response = await fetch("/invoke", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Corvantiline-Token": token },
    body: JSON.stringify({ cmd, args: args ?? {} }),
  });
  const body = await response.json().catch(() => null);
  if (!response.ok) throw new Error(body && body.error ? body.error : `HTTP ${response.status}`);
  return body;
}

function show(label, value) {
  const root = document.getElementById("root");
  const section = document.createElement("section");
  const heading = document.createElement("h2");
  heading.textContent = label;
  const pre = document.createElement("pre");
  pre.dataset.testid = label.replace(/\s+/g, "-").toLowerCase();
  pre.textContent = JSON.stringify(value, null, 2);
  section.append(heading, pre);
  root.append(section);
}

async function runCampaign(request) {
  await invoke("project_open", { path: request.projectPath });
  const projectStatus = await invoke("project_status");
  show("campaign project status", projectStatus);
  await invoke("media_campaign_finish", {
    result: {
      runId: request.runId,
      recipeId: request.recipe.id,
      recipeSha256: request.recipe.sha256,
      status: "passed",
      projectStatus,
      window: { innerWidth: window.innerWidth, innerHeight: window.innerHeight },
    },
  });
  document.body.dataset.campaign = "finished";
}

async function start() {
  const heading = document.createElement("h1");
  heading.textContent = "Corvantiline";
  const mode = document.createElement("p");
  mode.dataset.testid = "runtime";
  mode.textContent = desktop ? "desktop" : "browser";
  document.getElementById("root").append(heading, mode);
  try {
    show("project status", await invoke("project_status"));
    const context = await invoke("media_campaign_context");
    if (context && context.request) await runCampaign(context.request);
    document.body.dataset.ready = "true";
  } catch (error) {
    show("error", String(error && error.message ? error.message : error));
    document.body.dataset.ready = "error";
  }
}

start();
