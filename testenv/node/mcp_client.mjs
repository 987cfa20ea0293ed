// An MCP client built on the official TypeScript SDK (streamable HTTP transport), driven by the
// MCP interop test: node mcp_client.mjs <endpoint url> <calls as JSON>
//
// Each call is {"tool", "args", "until"?}; with "until" the call is repeated (up to 100 times,
// 100 ms apart) until its text contains that string. Prints one JSON line for the tool list,
// then one per call: {"tool", "isError", "text"} or {"tool", "rpcError": {"code", "message"}}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, callsJson] = process.argv.slice(2);
const client = new Client({ name: "wirebench-interop", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const listed = await client.listTools();
console.log(JSON.stringify({ tools: listed.tools.map((t) => t.name), server: client.getServerVersion() }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (const call of JSON.parse(callsJson)) {
  let line;
  for (let attempt = 0; attempt < 100; attempt++) {
    try {
      const r = await client.callTool({ name: call.tool, arguments: call.args ?? {} });
      line = { tool: call.tool, isError: Boolean(r.isError), text: r.content[0].text };
    } catch (e) {
      line = { tool: call.tool, rpcError: { code: e.code, message: e.message } };
    }
    if (!call.until || (line.text ?? "").includes(call.until)) break;
    await sleep(100);
  }
  console.log(JSON.stringify(line));
}
await client.close();
