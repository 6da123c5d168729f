/*
 * Keeps one record per source address with a count for each kind of query, and admits or refuses a
 * query against the caps. Admit does it all under one lock: it finds or makes the record, turns
 * away a source still refused, renews an expired period, tests the cap and only then counts.
 * DropIdle and DropOne take no lock themselves and rely on Admit holding it.
 */
#include "tree/query_limits.h"

#include "wex/file_log.h"

namespace qvl {

void QueryLimits::DropIdle(uint64_t now) {
  std::erase_if(sources_, [&](const auto& entry) {
    const Source& source = entry.second;
    // Both times must have passed: dropping a record that is still refused would lift its refusal
    // early.
    return now >= source.window_start + caps_.period_ms && now >= source.refused_until;
  });
}

void QueryLimits::DropOne(uint64_t now) {
  auto victim = sources_.end();
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    if (victim == sources_.end()) {
      victim = it;
      continue;
    }
    const bool refused = now < it->second.refused_until;
    const bool victim_refused = now < victim->second.refused_until;
    // A source not under refusal is the preferred victim, so pushing addresses through a full
    // table does not readily clear a refusal.
    if (refused != victim_refused) {
      if (!refused) victim = it;
    } else if (refused ? it->second.refused_until < victim->second.refused_until
                       : it->second.last_ms < victim->second.last_ms) {
      victim = it;
    }
  }
  if (victim != sources_.end()) sources_.erase(victim);
}

bool QueryLimits::Admit(std::string_view source_address, Query kind, uint64_t probe_bytes) {
  uint64_t now = NowMs();
  std::lock_guard<std::mutex> guard(lock_);
  auto found = sources_.find(std::string(source_address));
  if (found == sources_.end()) {
    if (sources_.size() >= caps_.sources) DropIdle(now);
    while (!sources_.empty() && sources_.size() >= caps_.sources) DropOne(now);
    found = sources_.emplace(std::string(source_address), Source{now}).first;
  }
  Source& source = found->second;
  source.last_ms = now;
  if (now < source.refused_until) {
    ++refused_;
    return false;
  }
  // Starts a new period with all counts at zero; refused_until may be cleared too, as the check
  // above has shown it is over.
  if (now >= source.window_start + caps_.period_ms) source = Source{now, 0, 0, 0, 0, 0, 0, 0, now};
  bool within = true;
  switch (kind) {
    case Query::kProbe:
      // Either cap can bind first: with the defaults, four probes of 65536 bytes use up the 262144
      // bytes, so a fifth is refused though six are allowed.
      within = source.probes < caps_.probes && source.probe_bytes + probe_bytes <= caps_.probe_bytes;
      break;
    case Query::kMemberList:
      within = source.member_lists < caps_.member_lists;
      break;
    case Query::kMonitor:
      within = source.monitors < caps_.monitors;
      break;
    case Query::kIntroduction:
      within = source.introductions < caps_.introductions;
      break;
    case Query::kDial:
      within = source.dials < caps_.dials;
      break;
  }
  if (!within) {
    ++refused_;
    // With refusal_ms 0 this ends at once, but the full count still refuses this kind until the
    // period is over.
    source.refused_until = now + caps_.refusal_ms;
    if (kind == Query::kDial) {
      WEX_LOG_WARN("not dialling %.*s again this period", static_cast<int>(source_address.size()),
                   source_address.data());
    } else {
      WEX_LOG_WARN("refusing queries of %.*s for %llu ms", static_cast<int>(source_address.size()),
                   source_address.data(), static_cast<unsigned long long>(caps_.refusal_ms));
    }
    return false;
  }
  switch (kind) {
    case Query::kProbe:
      ++source.probes;
      source.probe_bytes += probe_bytes;
      break;
    case Query::kMemberList:
      ++source.member_lists;
      break;
    case Query::kMonitor:
      ++source.monitors;
      break;
    case Query::kIntroduction:
      ++source.introductions;
      break;
    case Query::kDial:
      ++source.dials;
      break;
  }
  return true;
}

uint64_t QueryLimits::RefusedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return refused_;
}

size_t QueryLimits::SourceCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return sources_.size();
}

}  // namespace qvl
