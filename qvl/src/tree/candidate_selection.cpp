/*
 * Decides which candidates feed the channel, working on a snapshot the caller passes in, so it
 * takes no locks. SelectCandidates serves the opening: it filters by load and bandwidth, keeps
 * candidates whose newest sequences lie close together, deals the sub-streams out in turn and
 * computes the sequence to start from. SelectCandidate finds replacements through Search, which
 * tests, ranks and strips failed peers, and it names a fallback when no entry fits. Both return
 * pointers into the caller's entries, so the span must outlive the choice, and both use scratch
 * fields of those entries.
 */
#include "tree/candidate_selection.h"

#include "wex/file_log.h"

namespace qvl {

// With 1500 + 100 kbps, a factor of 1.5 and 16 sub-streams the need is 2400 / 16 = 150 kbps.
float PerStreamNeed(uint32_t video_kbps, uint32_t audio_kbps, float factor, int32_t sub_streams) {
  float total = static_cast<float>(video_kbps + audio_kbps) * factor;
  return total / static_cast<float>(sub_streams > 0 ? sub_streams : 1);
}

// Bandwidth 1000 at a need of 150 gives 6.67, cut to 6. The negated comparison sends a NaN need
// the same way as zero or a negative one.
int32_t CapacityOf(int32_t cur_bw, float need) {
  if (cur_bw <= 0) return 0;
  if (!(need > 0)) return std::numeric_limits<int32_t>::max();
  float streams = static_cast<float>(cur_bw) / need;
  // 2147483520 is the largest float below 2^31. Quotients from there up are clamped, because
  // converting an out-of-range float to int32_t is undefined.
  return streams >= 2147483520.0f ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(streams);
}

// Dividing first drops part seconds: 10900 ms gives 10 x 60 = 600, the same as 10000 ms.
int64_t InitialCopyWindow(int32_t copy_time_ms) { return int64_t{copy_time_ms / 1000} * 60; }

CandidatesChoice SelectCandidates(std::span<SelectionEntry> entries, const SelectionContext& context, uint32_t flags,
                                  size_t already) {
  CandidatesChoice choice;
  const float need = context.need;
  const int64_t window = context.window;
  // 0 means no reference yet, and the freshest eligible candidate then supplies it. That also
  // happens with the flag set while serverLastSeq is 0.
  int64_t reference = (flags & kSelectFromServerSeq) != 0 ? context.serverLastSeq : 0;
  const size_t wanted = context.subStreams > 0 ? static_cast<size_t>(context.subStreams) : 0;

  // Eligible candidates, freshest buffer map first.
  std::list<SelectionEntry*> eligible;
  for (SelectionEntry& entry : entries) {
    int64_t span = entry.lastSeq - entry.firstSeq;
    WEX_LOG_INFO("[%s]aveBW=%d,minBW=%f,[%lld,%lld]%lld,cpu=%d,memory=%d,maxcpu=%d,maxmem=%d,attr=0x%016llX",
                 entry.peer->ToString().c_str(), entry.aveBW, static_cast<double>(need),
                 static_cast<long long>(entry.firstSeq), static_cast<long long>(entry.lastSeq),
                 static_cast<long long>(span), entry.cpu, entry.memory, context.maxCpu, context.maxMemory,
                 static_cast<unsigned long long>(entry.attr));
    // The load limits are exclusive, so cpu 100 against maxCpu 100 fails. The buffer map must span
    // two windows, 1200 sequence numbers when the window is 600.
    bool ok = static_cast<float>(entry.aveBW) > need && entry.cpu < context.maxCpu &&
              entry.memory < context.maxMemory && span >= 2 * window;
    if (!ok) continue;
    // Inserting before the first entry that is not fresher keeps lastSeq descending, which the
    // choice of the reference below relies on.
    auto at = std::find_if(eligible.begin(), eligible.end(),
                           [&entry](const SelectionEntry* other) { return other->lastSeq <= entry.lastSeq; });
    eligible.insert(at, &entry);
  }

  std::list<SelectionEntry*> accepted;
  if (eligible.empty()) {
    WEX_LOG_INFO("no available peer");
  } else {
    // The common window: within W of the reference.
    for (SelectionEntry* entry : eligible) {
      WEX_LOG_INFO("filtered=[%s]BM:[%lld,%lld]%lld", entry->peer->ToString().c_str(),
                   static_cast<long long>(entry->firstSeq), static_cast<long long>(entry->lastSeq),
                   static_cast<long long>(entry->lastSeq - entry->firstSeq));
      // Without a server reference the first entry, being the freshest, sets it and is kept. With
      // reference 10000 and window 600, a candidate ending at 9400 stays and one ending at 9399 is
      // passed over.
      if (reference == 0) {
        reference = entry->lastSeq;
      } else if (reference > entry->lastSeq + window) {
        continue;
      }
      entry->selectBW = static_cast<float>(entry->aveBW);
      accepted.push_back(entry);
    }
    // Only a reference taken from the server can leave this empty, since otherwise the first entry
    // is accepted. Having no eligible candidate at all leaves result at 0.
    if (accepted.empty()) {
      WEX_LOG_INFO("no filtered peer");
      if ((flags & kSelectFromServerSeq) != 0) choice.result = kResultNoCommonCandidate;
    }
  }

  // Deal the sub-streams out in turn, each candidate while its budget exceeds the need.
  auto enough = [&] { return already + choice.peers.size() >= wanted; };
  // With need 100 and budgets A 350 and B 250 the order is A, B, A, B, A; both then hold 50 and
  // are dropped. The comparison is strict, so a budget of exactly 200 yields one sub-stream, not
  // two.
  while (!accepted.empty() && !enough()) {
    for (auto it = accepted.begin(); it != accepted.end() && !enough();) {
      SelectionEntry* entry = *it;
      if (entry->selectBW > need) {
        choice.peers.push_back(entry);
        WEX_LOG_INFO("final=[%s]aveBW=%d,BM:[%lld,%lld]", entry->peer->ToString().c_str(), entry->aveBW,
                     static_cast<long long>(entry->firstSeq), static_cast<long long>(entry->lastSeq));
        entry->selectBW -= need;
        ++it;
      } else {
        it = accepted.erase(it);
      }
    }
    if ((flags & kSelectSinglePass) != 0) break;
  }

  // Checking enough() first keeps the unsigned subtraction from wrapping. If 16 are wanted, none
  // are held already and 5 were dealt, 11 server copies remain.
  if ((flags & kSelectSinglePass) == 0 && !enough()) {
    choice.serverCopies = static_cast<int32_t>(wanted - already - choice.peers.size());
  }

  // Starts one window behind the reference: 10000 with a window of 600 gives 9400. This is set
  // even when no peer was chosen.
  if (reference != 0) {
    choice.reqInitSeq = reference - window > 0 ? reference - window : context.serverFirstSeq;
  } else {
    // A server range of 100..500 is shorter than a window of 600, so the start is 100; with
    // 100..5000 it is 4400.
    choice.reqInitSeq = context.serverLastSeq - context.serverFirstSeq > window ? context.serverLastSeq - window
                                                                                : context.serverFirstSeq;
  }
  WEX_LOG_INFO("reqInitSeq=%lld", static_cast<long long>(choice.reqInitSeq));
  return choice;
}

void FilterFailedPeer(std::vector<SelectionEntry*>& candidates, std::span<const CQVLPeer* const> failed) {
  for (const CQVLPeer* gone : failed) {
    if (gone == nullptr) continue;
    auto at = std::find_if(candidates.begin(), candidates.end(),
                           [gone](const SelectionEntry* entry) { return entry->peer->IsSamePeer(*gone); });
    if (at == candidates.end()) continue;
    WEX_LOG_INFO("already failed peer(%s)", gone->ToString().c_str());
    // Erasing keeps the remaining entries in order, so a ranking done beforehand survives.
    candidates.erase(at);
  }
}

namespace {

// Steps 4 and 5 of a replacement search: the candidates that pass every test, best first.
std::vector<SelectionEntry*> Search(std::span<SelectionEntry> entries, const SelectionContext& context,
                                    const CandidateRequest& request, int64_t allowance, int32_t depth_limit,
                                    bool only_newbies) {
  const float need = context.need;
  // Take a map of 9000..10000 reported 2 s ago, rate 60, allowance 3 and gap 0. The newest end may
  // have advanced by 5 x 60 = 300, so a wanted sequence up to 10299 is reachable; the oldest end
  // by 2 x 60 = 120, so it must be at least 9121.
  const int64_t rate = context.seqRate;
  const int64_t wanted = request.wanted;
  std::vector<SelectionEntry*> found;
  for (SelectionEntry& entry : entries) {
    // An update stamped later than now counts as age 0; the unsigned subtraction would otherwise
    // wrap to a huge age.
    uint64_t age = context.now > entry.tmLastUpdate ? context.now - entry.tmLastUpdate : 0;
    int64_t seconds = static_cast<int64_t>(age / 1000);
    WEX_LOG_INFO("[%s]ave_bw=%d(%d),[%lld,%lld],tmUpd=%llu(%llu),aQTime=%d,aveNumSeq=%d,depth=%d(%d),cpu=%d,"
                 "memory=%d,maxcpu=%ld,maxmem=%d",
                 entry.peer->ToString().c_str(), entry.aveBW, entry.curBW, static_cast<long long>(entry.firstSeq),
                 static_cast<long long>(entry.lastSeq), static_cast<unsigned long long>(entry.tmLastUpdate),
                 static_cast<unsigned long long>(context.now), static_cast<int>(allowance), context.seqRate,
                 entry.depth, depth_limit, entry.cpu, entry.memory, static_cast<long>(context.maxCpu),
                 context.maxMemory);
    if (!(static_cast<float>(entry.curBW) > need)) continue;
    if (entry.cpu >= context.maxCpu || entry.memory >= context.maxMemory) continue;
    // It reaches the wanted sequence, advanced by its age and the caller's allowance...
    if (entry.lastSeq < wanted && !((seconds + allowance) * rate > wanted - entry.lastSeq)) continue;
    // ...and still holds it after moving on by its age plus the low-bound gap.
    if (!(entry.firstSeq < wanted && (seconds + context.lowBoundGap) * rate < wanted - entry.firstSeq)) continue;
    if (age > uint64_t{static_cast<uint32_t>(context.infoPeriod)} * 1000 || entry.depth > depth_limit) continue;
    // Taking a child as parent could close a loop. Stream -1 names no sub-stream, so this test and
    // the depth test are skipped for it.
    if (request.stream != -1 && entry.isChild) {
      WEX_LOG_INFO("already child");
      continue;
    }
    if (request.stream != -1 && entry.depth > request.streamDepth) {
      WEX_LOG_INFO("deeper than this node on the sub-stream(%s):%d>%d", entry.peer->ToString().c_str(), entry.depth,
                   request.streamDepth);
      continue;
    }
    if (request.exclude != nullptr && entry.peer->IsSamePeer(*request.exclude)) {
      WEX_LOG_INFO("current parent(%s)", entry.peer->ToString().c_str());
      continue;
    }
    if (only_newbies && entry.isConnectedParent) {
      WEX_LOG_INFO("already connected parent(%s)", entry.peer->ToString().c_str());
      continue;
    }
    WEX_LOG_INFO("OK");
    found.push_back(&entry);
  }
  // This must come before the ranking, because it fills in the capacity that rank reads.
  SortByBW(found, need);
  if (found.size() >= 2) {
    // The bonus is worth five sub-streams: capacity 8 on this host's ISP ranks 13 and beats
    // capacity 12 elsewhere. The sum is 64-bit because capacity can already be INT32_MAX.
    auto rank = [&context](const SelectionEntry* entry) {
      int64_t bonus = context.ispBonus && static_cast<uint32_t>(entry->isp) == context.ownIsp ? 5 : 0;
      return int64_t{entry->capacity} + bonus;
    };
    // Stability leaves entries of equal rank in the bandwidth order set above.
    std::stable_sort(found.begin(), found.end(),
                     [&rank](const SelectionEntry* a, const SelectionEntry* b) { return rank(a) > rank(b); });
  }
  FilterFailedPeer(found, request.failed);
  return found;
}

}  // namespace

CandidateChoice SelectCandidate(std::span<SelectionEntry> entries, const SelectionContext& context,
                                const CandidateRequest& request) {
  CandidateChoice choice;
  WEX_LOG_INFO("start:stream=%d,lastSeq=%lld", request.stream, static_cast<long long>(request.wanted));
  int32_t depth_limit = request.depthLimit == 1 ? 128 : request.depthLimit;
  // Being too late cancels the allowance, so a candidate is then credited only with its age,
  // except in mode kModeNoRestore.
  int64_t allowance = request.mode != kModeNoRestore && context.tooLate ? 0 : request.aQTime;
  bool only_newbies = context.onlyNewbie && request.mode != kModeNoData;

  if (request.mode == kModeNoData) {
    WEX_LOG_INFO("no data:so forced to connect to server");
  } else {
    // Runs at most twice: the second round happens only after only_newbies was dropped, and it
    // ends the loop whatever it finds.
    for (;;) {
      std::vector<SelectionEntry*> found = Search(entries, context, request, allowance, depth_limit, only_newbies);
      for (SelectionEntry* entry : found) {
        choice.peers.push_back(entry);
        WEX_LOG_INFO("[%s]curBW=%d(%d)", entry->peer->ToString().c_str(), entry->curBW, entry->isp);
        if (request.maxCount > 0 && choice.peers.size() >= static_cast<size_t>(request.maxCount)) {
          WEX_LOG_INFO("reach maximum number(%d)", request.maxCount);
          break;
        }
      }
      if (!choice.peers.empty() || !only_newbies) break;
      WEX_LOG_INFO("no candidate, so search again");
      only_newbies = false;
      choice.searchedAgain = true;
    }
  }

  if (choice.peers.empty()) {
    WEX_LOG_INFO("no candidate, so connect to server(%s)[%lld,%lld]", context.serverText.c_str(),
                 static_cast<long long>(context.serverFirstSeq), static_cast<long long>(context.serverLastSeq));
    if (request.mode == kModeNoRestore || request.mode == kModeAlternatives) {
      WEX_LOG_INFO("not necessary to restore(%d)", request.mode);
      choice.fallback = Fallback::kNotNecessary;
    } else if (context.holdOnTick != 0 && context.now >= context.holdOnTick &&
               context.now - context.holdOnTick <= kHoldOnMs) {
      // The notice holds for 1500 ms inclusive: with holdOnTick 10000, now 11500 still waits and
      // 11501 goes to the server. A tick ahead of now does not count.
      WEX_LOG_INFO("plz, holding on...");
      choice.fallback = Fallback::kHoldingOn;
    } else {
      choice.fallback = Fallback::kServer;
    }
  }
  WEX_LOG_INFO("end[0x%08X]", 0u);
  return choice;
}

}  // namespace qvl
