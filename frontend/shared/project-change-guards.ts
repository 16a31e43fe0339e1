// Work a tab still holds for the open project (unsaved edits, a save in flight) is settled before the
// project is switched or closed. A guard answers false when the user chose to keep the project open.
export type ProjectChangeGuard = () => Promise<boolean>;

const guards = new Set<ProjectChangeGuard>();

/** Registers a guard; the returned function removes it. */
export function addProjectChangeGuard(guard: ProjectChangeGuard): () => void {
  guards.add(guard);
  return () => {
    guards.delete(guard);
  };
}

/** True when every guard lets the project change; guards run one after another. */
export async function runProjectChangeGuards(): Promise<boolean> {
  for (const guard of [...guards]) {
    let allowed: boolean;
    try {
      allowed = await guard();
    } catch (error) {
      console.warn("A project change guard failed", error);
      allowed = true;
    }
    if (!allowed) return false;
  }
  return true;
}
