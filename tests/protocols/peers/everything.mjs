// Starts the MCP reference server in the mode given (streamableHttp or sse) on $PORT,
// listening on 127.0.0.1 only. TEGU_PEERS_DIR names the folder the packages are in.
import net from "node:net";
import path from "node:path";
import { pathToFileURL } from "node:url";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === "number" || typeof args[0] === "string") {
    const cb = args.find((a) => typeof a === "function");
    return listen.call(this, { port: Number(args[0]), host: "127.0.0.1" }, cb);
  }
  if (args[0] && typeof args[0] === "object" && !args[0].path) args[0] = { ...args[0], host: "127.0.0.1" };
  return listen.apply(this, args);
};

const entry = path.join(process.env.TEGU_PEERS_DIR, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
await import(pathToFileURL(entry).href);
