// Step parameters: required texts and numbers with the runner's messages, optional numbers with
// their defaults.
import type { CampaignStep } from "./campaign-request";

const label = (step: CampaignStep, key: string) => `${step.action}.${key}`;

export function text(step: CampaignStep, key: string): string {
  const value = step[key];
  if (typeof value !== "string" || value.trim() === "") throw new Error(`${label(step, key)} must be a string`);
  return value;
}

export function optionalText(step: CampaignStep, key: string): string | undefined {
  const value = step[key];
  return typeof value === "string" && value.trim() !== "" ? value : undefined;
}

export function number(step: CampaignStep, key: string): number {
  const value = step[key];
  if (typeof value !== "number" || !Number.isFinite(value)) throw new Error(`${label(step, key)} must be a number`);
  return value;
}

export function numberOr(step: CampaignStep, key: string, fallback: number): number {
  const value = step[key];
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

export function texts(step: CampaignStep, key: string): string[] {
  const value = step[key];
  if (!Array.isArray(value) || !value.every((entry) => typeof entry === "string")) {
    throw new Error(`${label(step, key)} must be an array of strings`);
  }
  return value as string[];
}

export function numbers(step: CampaignStep, key: string): number[] {
  const value = step[key];
  if (!Array.isArray(value) || !value.every((entry) => typeof entry === "number" && Number.isFinite(entry))) {
    throw new Error(`${label(step, key)} must be an array of numbers`);
  }
  return value as number[];
}

export const flag = (step: CampaignStep, key: string) => step[key] === true;
