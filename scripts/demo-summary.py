#!/usr/bin/env python3
"""Prints a few readable lines about one step of scripts/run-demo from the JSON pandrel-cli wrote.

    demo-summary.py STEP FILE

STEP is counts, stats, deck, pair, pair-keychain, devices, bundle, open-bundle or upload; FILE holds that command's JSON output.
"""
import json
import sys


def mib(n):
    return f"{n / (1024 * 1024):.2f} MiB" if n >= 1024 * 1024 else f"{n / 1024:.1f} KiB"


def counts(d):
    yield f"database    {d['chat_db_path']} ({d['chat_db_size_mib']:.2f} MiB)"
    yield f"counted     {d['total_conversations']} conversations (every chat in the database, filtered ones too)"
    yield f"            {d['unique_contacts']} contacts (the people you exchange messages with)"
    yield (f"            {d['anonymous_metric_messages']} messages (the usage metric's rule: no system messages or "
           f"group events, nothing from filtered conversations)")


def stats(d):
    if not d.get("success"):
        yield f"failed      {d.get('error_message')}"
        return
    yield (f"sent        {d['total_sent_messages']} messages by you, to {d['unique_contact_count']} contacts; "
           f"top contact {d.get('top_contact_display_name') or d.get('top_contact_handle')} "
           f"({d.get('top_contact_message_count')} messages)")
    words = ", ".join(f"{w['word']} ({w['count']})" for w in d.get("top_words", []))
    yield f"top words   {words}"
    yield f"            (counted in the {d.get('scanned_messages')} of your sent messages that have text)"
    years = ", ".join(f"{y['year']}: {y['message_count']}" for y in d.get("messages_per_year", []))
    yield f"per year    {years}"


def deck(d):
    yield f"deck        {d['count']} messages"
    for m in d["messages"][:3]:
        who = "you" if m.get("is_outgoing") else m.get("sender_display_name") or "someone"
        yield f"  {who}: {m.get('text', '')[:60]}"
    if d["count"] > 3:
        yield f"  ... and {d['count'] - 3} more"


def pair(d):
    phone = d.get("phone", {})
    yield f"paired      with {phone.get('device_name')} ({phone.get('apple_id_email')}) as user {d.get('user_id')}"
    for device in d.get("devices", []):
        mark = " (this machine)" if device.get("current") else ""
        yield f"  {device.get('platform'):5} {device.get('device_name')}{mark}"


def devices(d):
    refreshes = d.get("session_refreshes")
    how = "the stored access token still good" if refreshes == 0 else f"{refreshes} session refresh(es)"
    yield f"listed      {len(d.get('devices', []))} devices of user {d.get('user_id')} ({how})"
    for device in d.get("devices", []):
        mark = " (this machine)" if device.get("current") else ""
        state = "active" if device.get("active") else f"revoked {device.get('revoked_at')}"
        yield f"  {device.get('platform'):5} {device.get('device_name')}{mark}, {state}"


def bundle(d):
    summary = d.get("upload_summary", {})
    if not summary.get("success"):
        yield f"failed      {summary.get('error_message')}"
        return
    parts = d.get("parts", [])
    size = sum(p.get("size_bytes", 0) for p in parts)
    yield f"sealed      {len(parts)} part(s), {mib(size)} from {mib(d.get('raw_payload_bytes', 0))} of page JSON, batch {d.get('batch_id')}"
    yield (f"carried     {summary.get('conversations_sent')} conversations (those not filtered as junk), "
           f"{summary.get('messages_sent')} messages (all of theirs, system messages and group events too),")
    yield f"            {summary.get('calls_sent')} calls, in {summary.get('total_ms')} ms"


def open_bundle(d):
    t = d.get("totals", {})
    verdict = "passed" if d.get("ok") else "FAILED"
    yield (f"opened      {d.get('parts')} part(s), {d.get('page_total')} pages, "
           f"{mib(d.get('payload_bytes', 0))} of page JSON from {mib(d.get('part_bytes', 0))} sealed")
    yield (f"pages hold  {t.get('conversations')} conversations, {t.get('messages')} messages, "
           f"{t.get('calls')} calls, {t.get('image_assets')} pictures,")
    yield f"            {t.get('contacts')} contacts (the people in the messages who have a Contacts entry)"
    yield f"verification {verdict} (every part decrypted, decompressed and checked; payload SHA-256 "\
          f"{'matches' if d.get('payload_sha256_matches') else 'does not match'})"


def upload(d):
    yield f"uploaded    snapshot {d.get('snapshot_id')}, status {d.get('status')}"
    extra = {k: v for k, v in d.items() if k not in ("snapshot_id", "status")}
    for key, value in extra.items():
        if not isinstance(value, (dict, list)):
            yield f"  {key}: {value}"


STEPS = {"counts": counts, "stats": stats, "deck": deck, "pair": pair, "pair-keychain": pair, "devices": devices,
         "bundle": bundle, "open-bundle": open_bundle, "upload": upload}


def main():
    step, path = sys.argv[1], sys.argv[2]
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for line in STEPS[step](data):
            print(line)
    except (OSError, ValueError, KeyError, TypeError) as error:
        print(f"(no summary: {error}; the full output is in {path})")
        return
    print(f"(full output: {path})")


if __name__ == "__main__":
    main()
