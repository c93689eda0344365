#!/usr/bin/env python3
"""Small ACP agent for the cases the real SDK agent does not show. Mode in argv[1]:
exit      exits at once with code 3
stderr    writes 2 MB to standard error, then answers normally
silent    reads its input and never answers
noisy     sends its own request with id 0 and a notification first, then the answer split
          in two writes with a CR LF line end
children  starts a child process (its pid goes to $ACP_AGENT_LOG) and answers normally
Every request line received is appended to $ACP_AGENT_LOG as JSON."""
import json, os, subprocess, sys, time

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
log_path = os.environ.get("ACP_AGENT_LOG")

def log(entry):
    if log_path:
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

def send(obj, end="\n"):
    sys.stdout.write(json.dumps(obj) + end)
    sys.stdout.flush()

if mode == "exit":
    sys.exit(3)
if mode == "stderr":
    chunk = "x" * 1023 + "\n"
    for _ in range(2048):
        sys.stderr.write(chunk)
    sys.stderr.flush()
if mode == "children":
    child = subprocess.Popen(["sleep", "300"])
    log({"child": child.pid})

for line in sys.stdin:
    msg = json.loads(line)
    log({"method": msg.get("method"), "id": msg.get("id"), "params": msg.get("params")})
    if mode == "silent":
        continue
    if msg.get("method") == "initialize":
        if mode == "noisy":
            send({"jsonrpc": "2.0", "id": 0, "method": "fs/read_text_file", "params": {"path": "/x"}})
            send({"jsonrpc": "2.0", "method": "session/update", "params": {}})
            text = json.dumps({"jsonrpc": "2.0", "id": 0, "result": {"agentInfo": {"name": "fixture", "version": "2"}}})
            sys.stdout.write("  " + text[:20]); sys.stdout.flush(); time.sleep(0.1)
            sys.stdout.write(text[20:] + "\t\r\n"); sys.stdout.flush()
        else:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"agentInfo": {"name": "fixture", "version": "1"}}})
    elif msg.get("method") == "session/new":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"sessionId": "fixture-session"}})
