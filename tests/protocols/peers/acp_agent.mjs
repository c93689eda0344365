// An ACP agent scripted with the SDK's agent-side connection. It answers initialize and
// session/new and writes what it saw (cwd, one environment variable, its arguments) as
// JSON lines to $ACP_AGENT_LOG.
import fs from "node:fs";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.TEGU_PEERS_DIR, "package.json"));
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const log = (entry) => {
  if (process.env.ACP_AGENT_LOG) fs.appendFileSync(process.env.ACP_AGENT_LOG, JSON.stringify(entry) + "\n");
};

const app = acp
  .agent({ name: "tegu-test-agent" })
  .onRequest(acp.methods.agent.initialize, async ({ params }) => {
    log({ method: "initialize", params, cwd: process.cwd(), env: process.env.ACP_TEST_VALUE ?? null, argv: process.argv.slice(2) });
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: {},
      agentInfo: { name: "scripted-agent", version: "9.1.0" },
    };
  })
  .onRequest(acp.methods.agent.session.new, async ({ params }) => {
    log({ method: "session/new", params });
    return { sessionId: "agent-session-" + path.basename(params.cwd) };
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
