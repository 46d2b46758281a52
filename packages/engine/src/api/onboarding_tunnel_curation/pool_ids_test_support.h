// For the curation tests: the ids of a pool's candidates, in the pool's order.
#pragma once

#include <string>
#include <vector>

#include "api/onboarding_tunnel_curation/scoring.h"

namespace engine::api::onboarding_tunnel_curation {

inline std::vector<std::string> ids(const CurationPools& p, const std::vector<Scored>& pool) {
  std::vector<std::string> out;
  for (const Scored& e : pool) out.push_back(p.candidates[e.index].id);
  return out;
}

}  // namespace engine::api::onboarding_tunnel_curation
