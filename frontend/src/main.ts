import "./styles.css";
import { App } from "./app";
import { clear, h } from "./dom";
import { currentBridge, errorText } from "./transport";
import { mountShell } from "./shell";
import { trendHistory } from "./trendHistory";

async function main(): Promise<void> {
  const root = document.getElementById("app")!;
  const bridge = currentBridge();
  if (!bridge) {
    clear(root, h("div", { class: "fatal" }, "This page needs the WireBench program: no bridge to the native side was found."));
    return;
  }
  // A shared page learns its role and write switch from the share's welcome.
  if (bridge.kind === "share") await bridge.ready;
  const app = new App(bridge);
  // The trend's history fills from the first session on, whether or not its tab is ever opened.
  trendHistory(app);
  mountShell(root, app);
  try {
    await app.start();
  } catch (e) {
    root.prepend(h("div", { class: "fatal", role: "alert" }, `Could not reach WireBench: ${errorText(e)}`));
  }
}

void main();
