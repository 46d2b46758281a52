// The control endpoints of the stand-in, under /_control/, served only with --control. Requests and
// replies are JSON; a bad request gets 400 {"error": "..."}.
//
//   GET    /_control/requests                 the request log (request_log.h)
//   DELETE /_control/requests                 empties it
//   GET    /_control/faults                   the fault rules (faults.h)
//   POST   /_control/faults                   adds a rule (or {"faults": [rules]})
//   DELETE /_control/faults[?path=P]          removes every rule, or those with path P as written;
//                                             ends delays
//   GET    /_control/scripts                  the scripted replies and the holds streams wait at
//   POST   /_control/scripts                  adds a script (or {"scripts": [scripts]});
//                                             format in scripted_calls.h
//   DELETE /_control/scripts[?path=P]         removes every script, or one path's; lets waiting
//                                             streams go on
//   POST   /_control/scripts/release          {"hold"}: lets one stream waiting at the hold go on
//   GET    /_control/phone                    the simulated phone: userId, deviceId, deviceName,
//                                             email, publicKey, devicePrivateKey (base64 of the
//                                             scalar, as its keychain holds it), a fresh accessToken
//   POST   /_control/phone/claim              {"shortCode", "confirmationToken"}: the phone claims
//                                             the session; the reply is the ClaimPairing reply
//   POST   /_control/phone/pair               {"link"}: the phone scans the Mac's pairing link (its
//                                             QR code's text) and claims the session; the reply
//                                             is the ClaimPairing reply
//   POST   /_control/phone/receive-key        the phone fetches the key the Mac sent it (GetKey),
//                                             opens it with the scanned secret and acknowledges it
//                                             (AckKey): {"keyId", "syncKeyBase64", "fingerprint"
//                                             (SHA-256 of the key, hex)}
//   POST   /_control/phone/run                {"status": "receiving_on_iphone" | "completed", "runId"
//                                             (optional: the account's newest open run),
//                                             "appliedSeq", "recordCount" (optional, completed)}:
//                                             the phone moves the run; the reply is the run
//   POST   /_control/devices/revoke           {"deviceId"}: revokes any device; {"revokedAtMs"}
//   POST   /_control/clock/advance            {"seconds"}: moves the service's clock; {"nowMs"}
//   POST   /_control/storage/presign          {"key", "contentType", "contentLength",
//                                             "sha256Base64", "expiresInSeconds"}: {"url"}
//   GET    /_control/objects?key=K            a stored object's {"key", "sha256", "size", "contentType"}
//   GET    /_control/storage/puts             PUTs received per object key and at once, objects
//                                             accepted per key, PUTs for a key already held:
//                                             {"inFlight", "maxInFlight", "puts": {key: count},
//                                             "stored": {key: count}, "putsWhileHeld": {key: count}}
//   DELETE /_control/storage/puts             forgets those counts
//   POST   /_control/sync/latest-seq, GET /_control/sync/snapshots: see services/sync_state.h
//   POST   /_control/anonymous-metrics/minimum and .../contributions, GET .../scores: see
//                                             services/anonymous_metrics.h
//   GET  /_control/journeys/events, POST /_control/install-attributions: see services/telemetry.h
//   GET /_control/analytics/events, POST and DELETE /_control/analytics/flags: see
//                                             services/product_analytics.h
#pragma once

#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

class DevServer;

inline constexpr std::string_view kControlPrefix = "/_control/";

void serveControl(DevServer& server, const httplib::Request& request, httplib::Response& response);

}  // namespace pandrel::devserver
