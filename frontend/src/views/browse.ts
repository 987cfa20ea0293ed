// Picking variables by browsing the server a connection talks to (OPC UA, OPC DA).

import type { App } from "../app";
import type { Connection, VariableDef } from "../types";

/**
 * What the Variables tab shows for browsing the connection's server, mounted into `host`;
 * `add` merges the picked variables into the editor's list. Null for a driver whose server
 * cannot be browsed.
 */
export function browseAction(
  _app: App,
  _conn: Connection,
  _host: HTMLElement,
  _add: (vars: VariableDef[], what: string) => void,
): HTMLElement | null {
  return null;
}
