/*
 * Words the tool's messages about contact with the service. Announcing prints the address once and
 * installs a process-wide observer, which prints a retryNotice line for each retry.
 */
#include "service_contact.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <variant>

#include "terminal_text.h"

namespace pandrel::cli {

std::string retryNotice(const std::string& serviceURL, const core::TransientRequestRetryEvent& event) {
  // Rounded to the nearest second but never below 1: a delay of 0.2 reads "1 s" and 2.6 reads "3
  // s".
  const std::string wait = "retrying in " + std::to_string(std::max<long>(1, std::lround(event.delaySeconds))) + " s";
  if (const auto* status = std::get_if<core::TransientRequestRetryEvent::Reason::StatusCode>(&event.reason.value)) {
    return terminalSafe(serviceURL) + " answered with status " + std::to_string(status->status) + ", " + wait;
  }
  return "no answer from " + terminalSafe(serviceURL) + ", " + wait;
}

void announceServiceContact(const std::string& serviceURL) {
  std::cerr << "pandrel-cli: contacting " << terminalSafe(serviceURL) << '\n';
  // The address is captured by value because the observer outlives this call.
  core::TransientRequestRetry::setProcessRetryObserver([serviceURL](const core::TransientRequestRetryEvent& event) {
    std::cerr << "pandrel-cli: " << retryNotice(serviceURL, event) << std::endl;
  });
}

}  // namespace pandrel::cli
