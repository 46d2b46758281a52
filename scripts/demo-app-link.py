#!/usr/bin/env python3
"""The demo's simulated phone for the application's window (scripts/run-demo, with a display).

Usage: demo-app-link.py HOOK_SOCKET SERVER_URL APP_PID

While the application (APP_PID) runs, asks its test hook (HOOK_SOCKET) for the pairing link its
connect step shows, once per visit of that step: a moment after the step appears (its link comes
with the pairing session it starts), and again only while no link was there yet; each new link is
handed to the stand-in's simulated phone (POST /_control/phone/pair), as if the phone had scanned
the QR code. Once the program has uploaded a
first snapshot and waits for the phone (the stand-in has answered, in this order, a finalize, a run
progress update and a read of the run), the phone receives it and completes the run (POST
/_control/phone/run), so the window goes on to its ready screen. Ends with the application.
"""
import json
import os
import socket
import sys
import time
import urllib.request


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def control(server: str, method: str, path: str, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"{server}/_control/{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        text = reply.read()
    return json.loads(text) if text else None


class Hook:
    def __init__(self, path: str):
        self.path = path
        self.stream = None

    def ask(self, line: str) -> str:
        if self.stream is None:
            connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            connection.settimeout(10)
            connection.connect(self.path)
            self.stream = connection.makefile("rwb")
        self.stream.write(line.encode() + b"\n")
        self.stream.flush()
        return self.stream.readline().decode(errors="replace").strip()


def waits_for_phone(requests: list) -> bool:
    finalized = updated = False
    for request in requests:
        if request.get("status") != 200:
            continue
        path = request.get("path", "")
        if path.endswith("/FinalizeSnapshotUpload"):
            finalized = True
        elif finalized and path.endswith("/UpdateRunProgress"):
            updated = True
        elif updated and path.endswith("/GetRun"):
            return True
    return False


def main() -> int:
    hook_path, server, pid = sys.argv[1], sys.argv[2].rstrip("/"), int(sys.argv[3])
    hook = Hook(hook_path)
    handed = set()
    run_moved = False
    # When the connect step came on screen (None while it is not), and when to ask it for its link
    # (None once it gave one on this visit).
    connect_seen = None
    ask_at = None
    while alive(pid):
        time.sleep(0.5)
        answer = ""
        try:
            on_connect = hook.ask("step").startswith("ok connectIPhone")
            now = time.monotonic()
            if not on_connect:
                connect_seen = ask_at = None
            elif connect_seen is None:
                connect_seen, ask_at = now, now + 1.5
            elif ask_at is not None and now >= ask_at:
                answer = hook.ask("link")
                # No link yet (the session is still being made): ask again a little later.
                ask_at = None if answer.startswith("ok ") else now + 2
        except OSError:
            hook.stream = None  # the program is not listening yet, or has gone
            continue
        if answer.startswith("ok ") and answer[3:] not in handed:
            link = answer[3:]
            handed.add(link)
            try:
                control(server, "POST", "phone/pair", {"link": link})
                print("the simulated phone scanned the link the window shows", flush=True)
            except OSError as error:
                print(f"the simulated phone could not claim the link: {error}", file=sys.stderr, flush=True)
        if handed and not run_moved:
            try:
                if waits_for_phone(control(server, "GET", "requests").get("requests", [])):
                    control(server, "POST", "phone/run", {"status": "receiving_on_iphone"})
                    control(server, "POST", "phone/run", {"status": "completed", "appliedSeq": 1, "recordCount": 1})
                    run_moved = True
                    print("the simulated phone received the first sync", flush=True)
            except OSError as error:
                print(f"the simulated phone could not follow the run: {error}", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
