// What the tool says on standard error while it talks to the service: the address it contacts, and a
// line each time a request waits to be sent again, so that a service that does not answer shows as
// such instead of as a silent pause.
#pragma once

#include <string>

#include "core/transient_request_retry.h"

namespace pandrel::cli {

// The line for one retry: "no answer from URL, retrying in N s" for a request that reached no service,
// "URL answered with status S, retrying in N s" for an answer worth asking again.
std::string retryNotice(const std::string& serviceURL, const core::TransientRequestRetryEvent& event);

// Prints "pandrel-cli: contacting URL" and, from then on, a retryNotice line for every retry in this
// process.
void announceServiceContact(const std::string& serviceURL);

}  // namespace pandrel::cli
