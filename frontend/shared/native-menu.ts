// The desktop shell's application menu, seen from the page: menus, submenus and items are native
// resources held by id. An item's action runs in the page each time the user chooses the item.
import type { PageBridge } from "./page-bridge";

/** The id under which the shell's default menu holds its Help submenu. */
export const HELP_SUBMENU_ID = "corvantiline-help";

interface ResourceAnswer {
  rid: number;
  id: string;
  kind: "Menu" | "Submenu" | "MenuItem";
}

function resourceOf(answer: unknown): ResourceAnswer | null {
  if (answer === null || answer === undefined) return null;
  const value = answer as Partial<ResourceAnswer>;
  if (typeof value !== "object" || typeof value.rid !== "number" || typeof value.kind !== "string") {
    throw new Error("The native menu gave an unexpected answer.");
  }
  return value as ResourceAnswer;
}

abstract class Resource {
  constructor(
    protected readonly bridge: PageBridge,
    readonly rid: number,
    readonly id: string,
  ) {}

  /** Releases the page's hold on the native resource. */
  async close(): Promise<void> {
    await this.bridge.invoke("plugin:resources|close", { rid: this.rid });
  }
}

export class MenuItem extends Resource {
  readonly kind = "MenuItem";

  static async new(bridge: PageBridge, options: { id: string; text: string; action: () => void }): Promise<MenuItem> {
    const handler = bridge.channel(() => options.action());
    const answer = resourceOf(
      await bridge.invoke("plugin:menu|new", { kind: "MenuItem", options: { id: options.id, text: options.text, handler } }),
    );
    if (!answer) throw new Error("The native menu gave an unexpected answer.");
    return new MenuItem(bridge, answer.rid, answer.id);
  }
}

abstract class Container extends Resource {
  /** Puts the items first, in the order given. */
  async prepend(items: MenuItem | MenuItem[]): Promise<void> {
    const list = Array.isArray(items) ? items : [items];
    await this.bridge.invoke("plugin:menu|prepend", {
      rid: this.rid,
      kind: this.kind,
      items: list.map((item) => ({ rid: item.rid, kind: item.kind })),
    });
  }

  /** The entry with `id` anywhere below this one, or null. */
  async get(id: string): Promise<Submenu | MenuItem | null> {
    const answer = resourceOf(await this.bridge.invoke("plugin:menu|get", { rid: this.rid, kind: this.kind, id }));
    if (!answer) return null;
    return answer.kind === "Submenu"
      ? new Submenu(this.bridge, answer.rid, answer.id)
      : new MenuItem(this.bridge, answer.rid, answer.id);
  }

  abstract readonly kind: "Menu" | "Submenu";
}

export class Submenu extends Container {
  readonly kind = "Submenu";
}

export class Menu extends Container {
  readonly kind = "Menu";

  /** The shell's default application menu (standard submenus, Help under HELP_SUBMENU_ID). */
  static async default(bridge: PageBridge): Promise<Menu> {
    const answer = resourceOf(await bridge.invoke("plugin:menu|create_default", {}));
    if (!answer) throw new Error("The native menu gave an unexpected answer.");
    return new Menu(bridge, answer.rid, answer.id);
  }

  /** Shows this menu as the application menu; answers the menu shown before, or null. */
  async setAsAppMenu(): Promise<Menu | null> {
    const answer = resourceOf(await this.bridge.invoke("plugin:menu|set_as_app_menu", { rid: this.rid }));
    return answer ? new Menu(this.bridge, answer.rid, answer.id) : null;
  }
}
