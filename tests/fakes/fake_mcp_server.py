#!/usr/bin/env python3
# A stand-in for the Playwright MCP server (placed as nodeenv/node by the unit tests): JSON-RPC 2.0 over
# standard input and output, one JSON object per line, as the real server speaks it. Every message it
# receives is recorded in $FAKE_MCP_LOG with its process id. Tool names choose what it does:
#   flood        never answers, but writes log lines, notifications and other replies all the time
#   flood_fast   the same as fast as it can write
#   silent       never answers
#   exit         ends at once
#   error_null   answers with "error": null;   error_message: with an error message
#   is_error_*   a tool result with isError true;  two_items: two text items and an image
#   no_result    a reply without result;  no_content: a result without content
#   long_reply   answers with one text of $FAKE_MCP_LONG characters ("y" repeated), on one line
#   endless_line writes one line that never ends
#   spawn_browser  starts a child in a session of its own (as Playwright starts a browser)
#   ignore_term  ignores SIGTERM from now on
#   browser_take_screenshot / browser_pdf_save  write the named file (unless FAKE_MCP_NO_FILES is set)
#   browser_tabs {action: list}  answers $FAKE_MCP_TABS
#   anything else  answers {"arguments":..,"tool":..} as its text
# FAKE_MCP_START=exit ends before the handshake, FAKE_MCP_START=silent never answers it,
# FAKE_MCP_START=browser starts a child in a session of its own first and records {"browser": pid}.
import json
import os
import signal
import subprocess
import sys
import time

LOG = os.environ.get("FAKE_MCP_LOG")


def record(obj):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps({"pid": os.getpid(), "msg": obj}) + "\n")


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def text_result(mid, text, is_error=None, extra=None):
    result = {"content": [{"type": "text", "text": text}]}
    if is_error is not None:
        result["isError"] = is_error
    send({"jsonrpc": "2.0", "id": mid, "result": result})


record({"argv": sys.argv, "cwd": os.getcwd()})
start = os.environ.get("FAKE_MCP_START", "")
if start == "exit":
    sys.exit(1)
if start == "browser":
    record({"browser": subprocess.Popen(["sleep", "300"], start_new_session=True).pid})

while True:
    line = sys.stdin.readline()
    if not line:
        break
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    record(msg)
    mid = msg.get("id")
    method = msg.get("method")
    if method == "initialize":
        if start == "silent":
            continue
        print("a log line that is not JSON", flush=True)
        send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        send({"jsonrpc": "2.0", "id": mid,
              "result": {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "fake"}}})
        continue
    if method != "tools/call":
        continue
    name = msg["params"]["name"]
    args = msg["params"].get("arguments")
    if name == "flood_fast":
        # The same without a pause: a thousand notifications and log lines per write.
        batch = "".join(json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {"n": i}}) + "\n"
                        + "console line %d\n" % i for i in range(1000))
        while True:
            sys.stdout.write(batch)
            sys.stdout.flush()
    if name == "flood":
        n = 0
        while True:
            n += 1
            print("console line %d" % n, flush=True)
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"n": n}})
            send({"jsonrpc": "2.0", "id": mid + 1000, "result": {}})
            send({"jsonrpc": "2.0", "id": str(mid), "result": {}})
            send({"jsonrpc": "2.0", "id": mid + 0.5, "result": {}})
            time.sleep(0.005)
    elif name == "silent":
        continue
    elif name == "exit":
        sys.exit(0)
    elif name == "error_null":
        send({"jsonrpc": "2.0", "id": mid, "error": None})
    elif name == "error_message":
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "bad arguments"}})
    elif name == "is_error_colour":
        text_result(mid, "\x1b[31mTimeout\x1b[0m\n", True)
    elif name == "is_error_reset":
        text_result(mid, "\x1b[0m ok", True)
    elif name == "two_items":
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [
            {"type": "text", "text": "a"}, {"type": "image", "data": "AAAA", "mimeType": "image/png"},
            {"type": "resource", "text": "b"}, {"type": "text", "text": 5}]}})
    elif name == "no_result":
        send({"jsonrpc": "2.0", "id": mid})
    elif name == "no_content":
        send({"jsonrpc": "2.0", "id": mid, "result": {"isError": False}})
    elif name == "long_reply":
        text_result(mid, "y" * int(os.environ.get("FAKE_MCP_LONG", "1000000")))
    elif name == "endless_line":
        chunk = "x" * 65536
        while True:
            sys.stdout.write(chunk)
    elif name == "spawn_browser":
        child = subprocess.Popen(["sleep", "300"], start_new_session=True)
        text_result(mid, str(child.pid))
    elif name == "ignore_term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        text_result(mid, "ignoring")
    elif name in ("browser_take_screenshot", "browser_pdf_save"):
        if not os.environ.get("FAKE_MCP_NO_FILES"):
            os.makedirs(os.path.dirname(args["filename"]), exist_ok=True)
            with open(args["filename"], "wb") as f:
                f.write(b"12345")
        text_result(mid, "saved " + args["filename"])
    elif name == "browser_tabs" and args.get("action") == "list":
        text_result(mid, os.environ.get("FAKE_MCP_TABS", "### Result\n"))
    else:
        text_result(mid, json.dumps({"tool": name, "arguments": args}, sort_keys=True, separators=(",", ":"),
                                    ensure_ascii=False))
