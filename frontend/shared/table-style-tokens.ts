import type { CSSProperties } from "react";

export const dataTableHeaderBackground = "color-mix(in oklab, var(--secondary) 62%, var(--background))";
export const dataTableGroupHeaderBackground = "color-mix(in oklab, var(--muted) 64%, var(--background))";
export const dataTableHeaderRule = "color-mix(in oklab, var(--border) 76%, var(--foreground) 24%)";

/** The five header colours of a data table, spread onto the table's root element. */
export const dataTableStyleTokens = {
  "--data-table-header-background": dataTableHeaderBackground,
  "--data-table-header-hover-background": "color-mix(in oklab, var(--secondary) 82%, var(--background))",
  "--data-table-group-header-background": dataTableGroupHeaderBackground,
  "--data-table-group-header-hover-background": "color-mix(in oklab, var(--muted) 82%, var(--background))",
  "--data-table-header-rule": dataTableHeaderRule,
} as CSSProperties;
