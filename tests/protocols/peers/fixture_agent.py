#!/usr/bin/env python3
"""Small ACP agent for the cases the real SDK agent does not show. Mode in argv[1]:
exit      exits at once with code 3
stderr    writes 2 MB to standard error, then answers normally
silent    reads its input and never answers
noisy     sends its own request with id 0 and a notification first, then the answer split
          in two writes with a CR LF line end
children  starts a child process (its pid goes to $ACP_AGENT_LOG) and answers normally
stubborn  like children, but the child ignores SIGTERM and holds none of the agent's pipes
endless   answers initialize with a line that never ends (stops after 256 MB)
long      answers initialize with an agent name of $ACP_LINE_MB megabytes
ends      answers normally, and exits with code 5 once the file $ACP_AGENT_EXIT_FILE exists
Every request line received is appended to $ACP_AGENT_LOG as JSON."""
import json, os, signal, subprocess, sys, time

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
if mode == "ends":
    import threading
    def end_when_told():
        while not os.path.exists(os.environ.get("ACP_AGENT_EXIT_FILE", "")):
            time.sleep(0.05)
        os._exit(5)
    threading.Thread(target=end_when_told, daemon=True).start()
if mode == "stubborn":
    # SIGTERM is ignored from before the exec, so it holds once Popen has returned.
    child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
    log({"child": child.pid})

for line in sys.stdin:
    msg = json.loads(line)
    log({"method": msg.get("method"), "id": msg.get("id"), "params": msg.get("params")})
    if mode == "silent":
        continue
    if msg.get("method") == "initialize":
        if mode == "endless":
            sys.stdout.write('{"jsonrpc":"2.0","id":0,"result":{"agentInfo":{"name":"')
            chunk = "x" * (1 << 20)
            for _ in range(256):
                sys.stdout.write(chunk)
                sys.stdout.flush()
            time.sleep(300)
        elif mode == "long":
            name = "x" * (int(os.environ.get("ACP_LINE_MB", "8")) << 20)
            send({"jsonrpc": "2.0", "id": 0, "result": {"agentInfo": {"name": name, "version": "1"}}})
        elif mode == "noisy":
            send({"jsonrpc": "2.0", "id": 0, "method": "fs/read_text_file", "params": {"path": "/x"}})
            send({"jsonrpc": "2.0", "method": "session/update", "params": {}})
            text = json.dumps({"jsonrpc": "2.0", "id": 0, "result": {"agentInfo": {"name": "fixture", "version": "2"}}})
            sys.stdout.write("  " + text[:20]); sys.stdout.flush(); time.sleep(0.1)
            sys.stdout.write(text[20:] + "\t\r\n"); sys.stdout.flush()
        else:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"agentInfo": {"name": "fixture", "version": "1"}}})
    elif msg.get("method") == "session/new":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"sessionId": "fixture-session"}})
