// Texts derived from project folder paths.

/** An error's non-blank message, else a non-blank text, else the fallback. */
export function projectErrorMessage(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message.trim() !== "") return error.message;
  if (typeof error === "string" && error.trim() !== "") return error;
  return fallback;
}

export function stripExtendedPathPrefix(path: string): string {
  return path.startsWith("\\\\?\\") ? path.slice(4) : path;
}

export function projectFolderName(path: string): string {
  const segments = path.split(/[/\\]/).filter((segment) => segment !== "");
  return segments.length > 0 ? segments[segments.length - 1] : path;
}

export function parentFolderPath(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return cut > 0 ? trimmed.slice(0, cut) : "";
}

/**
 * Why a typed project folder path cannot be opened, or null when it can. Browser mode's server runs
 * in a working directory that means nothing to the user, so a relative path is refused.
 */
export function folderPathProblem(path: string): string | null {
  const trimmed = path.trim();
  if (trimmed === "") return null;
  if (trimmed.includes("\u0000")) return "The path contains a NUL character.";
  const absolute = trimmed.startsWith("/") || /^[A-Za-z]:[\\/]/.test(trimmed) || trimmed.startsWith("\\\\");
  return absolute ? null : "Enter the full path of the folder, starting with /.";
}
