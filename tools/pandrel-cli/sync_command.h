// pandrel-cli sync: one manual sync run of the application's sync run controller, headless, for
// the user whose session `pandrel-cli pair` kept in the keychain: the gates (Full Disk Access over
// $HOME, the Messages database), the service's latest sequence, the engine's bundle, the upload of
// its parts and the finalize, with the run and failure reports and the "mac_sync:end" event sent as
// the application sends them. The run's log lines go to standard error; its completion line
// ("sync_run_completed trace_id=... status=...") is printed on standard output.
#pragma once

#include <atomic>

#include "cli_options.h"

namespace pandrel::cli {

// The "sync" command: PANDREL_SERVER_URL must be set; the bundle is sealed with the sync key pairing
// kept for the user (the one the phone received). The run holds the user's run lock (shared with
// the application); while another process holds it nothing is touched and the command exits 75.
// `interruptSignal` is set (to the signal's number) by the first SIGINT or SIGTERM: the run is then
// stopped through the controller, which completes it as "cancelled" and sends its cancelled run
// report, and the command exits 128 + the signal's number.
// Exit status 0 when the run succeeded, 1 otherwise (its error text on standard error).
int runSync(const Options& options, const std::atomic<int>& interruptSignal);

// The exit status when another process holds the run lock (EX_TEMPFAIL: try again later).
inline constexpr int kExitSyncBusy = 75;

}  // namespace pandrel::cli
