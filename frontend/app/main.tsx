import "../styles/index.css";
import { QueryClientProvider } from "@tanstack/react-query";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppFrame } from "./app-frame";
import { appQueryClient } from "../shared/query-client";
import { connectTabs } from "./tab-wiring";
import { initializeTheme } from "../shared/theme";

initializeTheme();
connectTabs();
if (typeof window !== "undefined") delete (window as unknown as Record<string, unknown>).__CORVANTILINE_E2E__;

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={appQueryClient}>
        <AppFrame />
      </QueryClientProvider>
    </StrictMode>,
  );
}
