// A channel's own answers to the connections other peers open to it: its admission rules
// for service requests, and the three queries with their per-source caps. The channel's
// children list asks it; the channel owns it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "admission/child_admission.h"
#include "tree/peer_child.h"
#include "tree/query_limits.h"
#include "wex/steady_clock.h"

namespace qvl {

class AdmissionAnswers : public ChildRequestAnswers {
 public:
  AdmissionAnswers(AdmissionChannel& channel, wex::SteadyClock clock) : channel_(channel), limits_(std::move(clock)) {}

  uint32_t AnswerQuery(const CQVLPeerChild& child, const QVL_MSG_HEADER& header, std::span<const uint8_t> body,
                       std::vector<uint8_t>& answer) override;
  Admission Admit(const CQVLPeerChild& child, const SvcRequest& request) override;

 private:
  AdmissionChannel& channel_;
  QueryLimits limits_;
};

}  // namespace qvl
