#!/usr/bin/env python3
"""The stand-in's simulated phone opens the account's current snapshot, as a phone would.

Usage: phone_opens_snapshot.py SERVER_URL PANDREL_CLI FOLDER

The phone takes the key the Mac sent it at pairing (POST /_control/phone/receive-key), asks for the
account's current snapshot with its own session (CatchUpService/GetCurrent), downloads every part
from its signed URL into FOLDER, and opens them with that key alone ("pandrel-cli open-bundle").
Prints one JSON object: {"snapshot": <GetCurrent's snapshot>, "opened": <open-bundle's JSON>}.
Exits 1 with a line on stderr when a step fails.
"""
import base64
import json
import os
import subprocess
import sys
import urllib.request


def call(url: str, body=None, token=None, method="POST"):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers=headers)
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read() or b"null")


def main() -> int:
    server, cli, folder = sys.argv[1].rstrip("/"), sys.argv[2], sys.argv[3]
    os.makedirs(folder, exist_ok=True)
    try:
        received = call(f"{server}/_control/phone/receive-key", {})
        token = call(f"{server}/_control/phone", method="GET")["accessToken"]
        snapshot = call(f"{server}/pandrel.sync.v1.CatchUpService/GetCurrent", {}, token)["snapshot"]
    except (OSError, KeyError, ValueError) as error:
        print(f"the phone could not read its current snapshot: {error}", file=sys.stderr)
        return 1
    if not snapshot.get("parts") or len(snapshot["parts"]) != int(snapshot["chunkCount"]):
        print(f"the current snapshot lists no parts, or not all: {snapshot}", file=sys.stderr)
        return 1
    parts = []
    for sequence, part in enumerate(sorted(snapshot["parts"], key=lambda p: p["partNumber"])):
        name = "part-%d.bin" % part["partNumber"]
        try:
            with urllib.request.urlopen(part["downloadUrl"], timeout=30) as reply, \
                    open(os.path.join(folder, name), "wb") as out:
                out.write(reply.read())
        except OSError as error:
            print(f"the phone could not fetch {name}: {error}", file=sys.stderr)
            return 1
        parts.append({"part_number": part["partNumber"], "sequence": sequence, "chunk_id": part["chunkId"],
                      "iv": base64.b64decode(part["iv"]).hex(), "auth_tag": base64.b64decode(part["authTag"]).hex(),
                      "compressed_size": part["compressedSize"], "original_size": part["originalSize"],
                      "size_bytes": part["ciphertextBytes"], "sha256": part["sha256"], "file_path": name})
    with open(os.path.join(folder, "bundle.json"), "w") as out:
        json.dump({"batch_id": snapshot["snapshotId"], "payload_sha256": snapshot["payloadSha256"],
                   "record_count": int(snapshot.get("recordCount", 0)), "parts": parts}, out)
    key_file = os.path.join(folder, "key.hex")
    with open(key_file, "w") as out:
        out.write(base64.b64decode(received["syncKeyBase64"]).hex())
    opened = subprocess.run([cli, "open-bundle", folder, "--sync-key-file", key_file], capture_output=True, text=True)
    if opened.returncode != 0:
        print(f"the phone could not open the stored parts: {opened.stderr.strip()}", file=sys.stderr)
        return 1
    print(json.dumps({"snapshot": snapshot, "opened": json.loads(opened.stdout)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
