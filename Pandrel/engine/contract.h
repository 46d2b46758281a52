// The one-time check that the engine library and this application were built from the same interface.
#pragma once

namespace pandrel::engine {

// Runs the contract check at most once per process (concurrent first callers wait for the one run):
// the engine's contract version, then its twelve checksums in order, against this build's constants;
// when all match, registers the progress callback table with the engine. A mismatch stops the process
// with a fatal error. Every bridge entry point calls this first; later calls only read the outcome.
void ensureEngineInitialized();

}  // namespace pandrel::engine
