/*
 * Takes a viewer from a server's host name to running threads in one blocking sequence: fill in
 * the server entry, register, then attach to parents. A failure ends the sequence except where a
 * retry is built in. A redirection is followed by recursion on the same channel, so a nested
 * start-up overwrites the server entry and channel id and does the attaching itself. Attaching
 * asks the server for peers, waits for candidates, chooses and opens a parent for each sub-stream,
 * and then starts the threads. Lasting results are kept in the channel, while the start-up object
 * holds what one pass needs.
 */
#include "channel/viewer_startup.h"

#include <algorithm>

#include "channel/data_gathering.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/system_parameters.h"
#include "settings/text_codec.h"
#include "tree/peer_candidates.h"
#include "wex/file_log.h"
#include "wire/message_dispatch.h"
#include "wire/redirection.h"

namespace qvl {

namespace {

// A pass waits up to 1 ms, so this is roughly three seconds plus the time the trial selections
// take.
constexpr int kProbeWaitPasses = 3000;
constexpr int kProbeWaitPassesWithoutFlag = 100;
constexpr int64_t kVideoTimeFallback = 60;  // sequences before the server's newest
constexpr int32_t kDefaultSubStreams = 16;
constexpr int32_t kMaxSubStreams = 32;

// Has the plain function form that ServerConnection takes for its stop check. The context must be
// a ViewerStartupChannel pointer and not one to a derived class, because a cast from void pointer
// adjusts nothing.
int ChannelStopped(void* context) {
  return static_cast<ViewerStartupChannel*>(context)->IsAlreadyStopped() ? 1 : 0;
}

// The pointers are borrowed and stay valid only while the given vector keeps its peers.
std::vector<const CQVLPeer*> Pointers(const std::vector<std::unique_ptr<CQVLPeer>>& peers) {
  std::vector<const CQVLPeer*> out;
  for (const auto& peer : peers) out.push_back(peer.get());
  return out;
}

// Fills `ipv4`/`ipv6` from one host text; an address it yields replaces an earlier one.
void Resolve(const std::u16string& host, std::u16string& ipv4, std::u16string& ipv6) {
  if (host.empty()) return;
  std::string v4, v6;
  CWexSocket::GetAvailableHostIPEx(WideToUTF8(host).c_str(), v4, v6);
  if (!v4.empty()) ipv4 = UTF8ToWide(v4);
  if (!v6.empty()) ipv6 = UTF8ToWide(v6);
}

// Serves for a single run, since its flags are not reset. The arguments are held by reference and
// must outlive the run.
class Startup {
 public:
  Startup(ViewerStartupChannel& channel, const ViewerOpenArgs& args) : channel_(channel), args_(args) {}

  uint32_t Run() {
    uint32_t result = Open();
    // End, on success and failure alike.
    channel_.ClearFailedPeers();
    channel_.ResetStartAttempts();
    WEX_LOG_INFO("end[0x%08X]", result);
    return result;
  }

 private:
  bool relay() const { return (CQVLSettings::GetInstance().GetOpMode() & kOpModeRelay) != 0; }
  uint32_t p2p() const { return CQVLSettings::GetInstance().GetP2PMode(); }

  uint32_t Open() {
    if (!CheckArguments()) return kResultInvalidArgument;
    Prepare();
    uint32_t result = Register();
    // After a redirection that succeeded, the nested start-up has already attached the channel;
    // attaching here as well would create the streams and open the parents twice.
    if (result == kResultOk && !redirected_) result = Attach();
    // A start-up nested in a redirection leaves the containers running: the next listed
    // server may still accept, and the outermost start-up stops them if none does.
    if (result != kResultOk && args_.redirect_depth == 0) Fail();
    return result;
  }

  // Either host is enough. An empty main host is logged even when the alternative one lets the
  // start-up go on.
  bool CheckArguments() {
    auto text = [](const std::u16string& host) { return host.empty() ? std::string("null") : WideToUTF8(host); };
    if (!args_.host.empty()) return true;
    WEX_LOG_ERROR("error:invalid string(%s)", text(args_.host).c_str());
    if (!args_.alternative_host.empty()) return true;
    WEX_LOG_ERROR("error:invalid string(%s)", text(args_.alternative_host).c_str());
    WEX_LOG_ERROR("error:invalid argument");
    return false;
  }

  // Steps before the first connection: the server entry, the channel's arguments, the
  // candidates' threads.
  void Prepare() {
    WEX_LOG_INFO("start:svr=[%s(%s)]:%d,ch=%lld,attr=0x%016llX", WideToUTF8(args_.host).c_str(),
                 WideToUTF8(args_.alternative_host).c_str(), args_.port, static_cast<long long>(args_.channel_id),
                 static_cast<unsigned long long>(args_.attribute));
    CQVLPeer& server = channel_.EditServerEntry();
    server.port = args_.port;
    // A redirected start-up must not keep an address of the server it left.
    server.ipv4.clear();
    server.ipv6.clear();
    Resolve(args_.host, server.ipv4, server.ipv6);
    // Resolved second, so it wins where both hosts yield the same family. If the first gives both
    // families and this one only IPv6, the entry keeps the first IPv4 and takes the new IPv6.
    Resolve(args_.alternative_host, server.ipv4, server.ipv6);
    WEX_LOG_INFO("resolved server info=[%s(%s)]:%d", AddressText(server.ipv4).c_str(),
                 AddressText(server.ipv6).c_str(), server.port);
    // Has to be read before SetChID replaces it; TakeRedirectedId needs it to begin the id
    // history.
    if (args_.mode == ViewerOpenArgs::kRedirected) previousId_ = channel_.GetChID();
    channel_.SetChID(args_.channel_id);
    channel_.SetViewerAttr(args_.attribute);
    if (args_.password != nullptr) channel_.SetPassword(args_.password);
    // SetCallback replaces the pair, so whichever half was not given is filled with the channel's
    // present value.
    if (args_.context != nullptr || args_.callback != nullptr) {
      channel_.SetCallback(args_.context != nullptr ? args_.context : channel_.CallbackContext(),
                           args_.callback != nullptr ? args_.callback : channel_.Callback());
    }
    server.channelId = args_.channel_id;
    // Zero marks the entry as the server itself; ReplaceServerCandidates relies on this to tell it
    // from a peer.
    server.peerId = 0;
    server.channel = channel_.Owner();
    channel_.StartCandidates();
  }

  // The viewer start and its answer: the channel's description, a redirection or an alert.
  uint32_t Register() {
    // Lives until Register returns, which includes the nested start-ups that FollowRedirect runs.
    ServerConnection server(channel_.ServerEntry(), channel_.StartupTimeouts(), ChannelStopped, &channel_);
    uint8_t attempt = 0;
    ViewerStartExBody start;
    uint32_t result = channel_.NextStartRequest(start, attempt);
    if (result != 0) return result;
    std::vector<uint8_t> request;
    result = BuildMessage(QvlMsg::QVL_VIEWER_START_EX, channel_.GetChID(), start, request, attempt,
                                   channel_.ProtocolVersion());
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:create QVL_VIEWER_START", result);
      return result;
    }
    if ((result = server.Connect()) != 0) return result;
    if ((result = server.Send(request, "VIEWER_START")) != 0) return result;
    // A redirected start takes the channel id the server answers with, also from a header
    // it then refuses, so the answer's id is never compared with the one asked for.
    const bool redirected = args_.mode == ViewerOpenArgs::kRedirected;
    QVL_MSG_HEADER header;
    result = server.ReceiveHeader({redirected ? kAnyChannel : channel_.GetChID(), channel_.ProtocolVersion()}, header);
    if (redirected && server.header_in()) TakeRedirectedId(header.chid, server);
    if (result != 0) return result;
    // The code is checked on the header alone, so an unexpected message is refused before its body
    // is received.
    switch (header.code) {
      case QvlMsg::ALERT:
      case QvlMsg::QVL_CHANNEL_INFO:
      case QvlMsg::QVL_CHANNEL_INFO_EX:
      case QvlMsg::QVL_REDIRECT_INFO:
      case QvlMsg::QVL_REDIRECT_INFO_EX:
        break;
      default:
        WEX_LOG_ERROR("error:unexpected msg(0x%X)", header.code);
        return kResultUnexpectedMessage;
    }
    DecodeResult decoded;
    if ((result = server.ReceiveReply(decoded)) != 0) return result;
    MessageBody& reply = decoded.message.body;
    if (const auto* alert = std::get_if<AlertBody>(&reply)) {
      WEX_LOG_INFO("start");
      WEX_LOG_INFO("error[0x%08X]:alert from server", alert->alert_code);
      WEX_LOG_INFO("end[0x%08X]", alert->alert_code);
      // An alert without a code refuses as much as one with: no description follows.
      return alert->alert_code != 0 ? alert->alert_code : kResultUnexpectedMessage;
    }
    if (auto* redirect = std::get_if<RedirectInfoExBody>(&reply)) {
      redirected_ = true;
      return FollowRedirect(redirect->entries);
    }
    if (auto* redirect = std::get_if<RedirectInfoBody>(&reply)) {
      redirected_ = true;
      return FollowRedirect(redirect->entries);
    }
    const uint8_t count = header.param;
    // A count outside 1 to 32 is replaced by the default and not clamped: 32 stays 32, but 33 and
    // 0 both become 16.
    channel_.SetSubStreamCount(count == 0 || count > kMaxSubStreams ? kDefaultSubStreams : count);
    // Both forms of the description share this base, so one call handles either. The reply is
    // moved from below and must not be read afterwards.
    wire::ChannelInfoReply* info = nullptr;
    if (auto* ex = std::get_if<wire::ChannelInfoExBody>(&reply)) info = ex;
    if (auto* plain = std::get_if<wire::ChannelInfoBody>(&reply)) info = plain;
    result = channel_.TakeChannelInfo(std::move(*info));
    if (result != 0) WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", result, header.code);
    return result;
  }

  // The history starts with the id the viewer came from. With an empty history, going from 7 to 9
  // records 7 and 9, and a further redirection to 12 only appends 12. The server entry's id is
  // changed along with the channel's so that the two agree.
  void TakeRedirectedId(uint64_t new_id, const ServerConnection& server) {
    if (channel_.ChannelIdHistory().empty()) {
      channel_.AddChannelIdHistory(previousId_ != kUnsetId ? previousId_ : channel_.GetChID());
    }
    channel_.SetChID(new_id);
    channel_.EditServerEntry().channelId = new_id;
    channel_.AddChannelIdHistory(new_id);
    WEX_LOG_INFO("redirected to (%lld)=>(%lld)%s:%d", static_cast<long long>(previousId_),
                 static_cast<long long>(new_id), server.address().c_str(), server.port());
  }

  // A start-up redirection: the start-up again at each listed server in turn until one
  // accepts; the result of the last attempt. Names are never resolved from the wire.
  template <typename Entry>
  uint32_t FollowRedirect(const std::vector<Entry>& entries) {
    // Bounds the recursion, since servers that point at each other would otherwise redirect
    // without end.
    if (args_.redirect_depth >= kRedirectDepthLimit) {
      WEX_LOG_ERROR("error:too many redirections(%d)", args_.redirect_depth);
      return kResultUnexpectedMessage;
    }
    uint32_t result = kResultOk;
    for (const Entry& entry : entries) {
      ViewerOpenArgs next;
      // Extended entries carry addresses as text, and text that is not numeric is left out. If
      // neither field passes, both hosts stay empty, the nested start-up refuses its arguments and
      // the loop goes on to the next entry.
      if constexpr (std::is_same_v<Entry, QVL_PEER_ENTRY_EX>) {
        if (IsNumericAddress(entry.ipv4, 4)) next.host = UTF8ToWide(entry.ipv4);
        if (IsNumericAddress(entry.ipv6, 6)) next.alternative_host = UTF8ToWide(entry.ipv6);
        next.channel_id = entry.id == kKeepChannelId ? channel_.GetChID() : entry.id;
      } else {
        // Plain entries carry a binary IPv4 address only, so it is turned into text for the common
        // path.
        next.host = UTF8ToWide(Ipv4Text(entry.ipv4));
        next.channel_id = entry.id;
      }
      next.port = entry.port;
      next.attribute = channel_.ViewerAttribute();
      // A local copy, because the arguments hold only a pointer to its characters. It must live
      // until the nested start-up returns, which also writes the password back to the channel.
      const std::string password = channel_.Password();
      next.password = password.c_str();
      next.context = channel_.CallbackContext();
      next.callback = channel_.Callback();
      next.mode = ViewerOpenArgs::kRedirected;
      next.redirect_depth = args_.redirect_depth + 1;
      WEX_LOG_INFO("# of redirect=%d", static_cast<int>(channel_.StartAttempts()));
      result = OpenViewer(channel_, next);
      if (result == kResultOk) return kResultOk;
      WEX_LOG_ERROR("error[0x%08X]:(at [%s(%s)]:%d) try again", result, WideToUTF8(next.host).c_str(),
                    WideToUTF8(next.alternative_host).c_str(), next.port);
    }
    return result;
  }

  // From the description to running threads.
  uint32_t Attach() {
    uint64_t attribute = channel_.ViewerAttribute();
    // A dummy user goes straight to the final bookkeeping: no sub-streams are created, no peers
    // are asked for and no threads are started.
    if ((attribute & kAttrDummyUser) != 0) {
      WEX_LOG_INFO("dummy user");
      return Finish();
    }
    if ((channel_.Bropt() & kBroptDummyBroadcast) != 0) {
      WEX_LOG_INFO("dummy broadcast");
      // Marks the viewer as a dummy user as well, so that its attribute agrees with the path taken
      // here.
      channel_.SetViewerAttr(attribute | kAttrDummyUser);
      return Finish();
    }
    uint32_t result = channel_.CreateInStreams();
    if (result != 0) return result;
    if ((result = AskForPeers()) != 0) return result;
    // Stays 0 when no video time was requested; the later tests for a positive value depend on
    // that.
    int64_t converted = 0;
    if (channel_.RequestedVideoTime() > 0) {
      converted = channel_.ConvertVideoTimeToSeq(channel_.RequestedVideoTime());
      // Zero means that the time could not be converted. With the server's newest sequence at 1000
      // the start becomes 940. AskForPeers must have run before, since it stores the server's
      // sequences.
      if (converted == 0) converted = channel_.ServerLastSeq() - kVideoTimeFallback;
      WEX_LOG_INFO("seq:%lld=>%lld", static_cast<long long>(channel_.RequestedVideoTime()),
                   static_cast<long long>(converted));
    }
    CQVLPeerCandidates* candidates = channel_.Candidates();
    if (candidates == nullptr) return kResultInvalidArgument;
    const CQVLPeer& server = channel_.ServerEntry();
    CandidateServerRecord record;
    record.channelId = channel_.GetChID();
    record.ipv4 = server.ipv4;
    record.ipv6 = server.ipv6;
    record.port = server.port;
    record.firstSeq = channel_.ServerFirstSeq();
    record.lastSeq = channel_.ServerLastSeq();
    record.tick = server.Now();
    candidates->SetServerRecord(record);
    if ((result = candidates->AddCandidates(Pointers(offered_.peers))) != 0) {
      WEX_LOG_ERROR("error[0x%08X]:add peers", result);
      return result;
    }
    WaitForCandidates(*candidates, converted);
    std::vector<std::unique_ptr<CQVLPeer>> chosen;
    if ((result = ChooseParents(*candidates, chosen)) != 0) return result;
    // ChooseParents stores the sequence its selection arrived at, so the converted one has to be
    // written after that call or it would be lost.
    if (converted > 0) {
      WEX_LOG_INFO("init req seq changed(%lld=>%lld)", static_cast<long long>(channel_.InitialRequestSequence()),
                   static_cast<long long>(converted));
      channel_.SetInitialRequestSequence(converted);
    }
    result = channel_.OpenParents(chosen, channel_.InitialRequestSequence());
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:open streams", result);
      // The failure is passed in so that it can be returned unchanged when no retry is possible; a
      // successful retry turns it into 0.
      if ((result = RetryFailedStreams(chosen, result)) != 0) return result;
    }
    if ((result = StartThreads()) != 0) return result;
    return Finish();
  }

  // Uses a connection of its own. Besides the peers it stores the server's first and last
  // sequence, which Attach needs for the video time and the server record.
  uint32_t AskForPeers() {
    ServerConnection server(channel_.ServerEntry(), channel_.StartupTimeouts(), ChannelStopped, &channel_);
    std::vector<uint8_t> request;
    uint32_t result = BuildMessage(QvlMsg::QVL_LIST_REQ_EX, channel_.GetChID(), ListReqExBody{channel_.SessionId()}, request,
                                   0, channel_.ProtocolVersion());
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:create QVL_LIST_REQ", result);
      return result;
    }
    if ((result = server.Connect()) != 0) return result;
    if ((result = server.Send(request, "QVL_LIST_REQ")) != 0) return result;
    QVL_MSG_HEADER header;
    if ((result = server.ReceiveHeader({channel_.GetChID(), channel_.ProtocolVersion()}, header)) != 0) return result;
    if (header.code != QvlMsg::QVL_LIST_RES && header.code != QvlMsg::QVL_LIST_RES_EX) {
      WEX_LOG_ERROR("error:unexpected msg(0x%X,[0x%X/0x%X])", header.code, QvlMsg::QVL_LIST_RES, QvlMsg::QVL_LIST_RES_EX);
      return kResultUnexpectedMessage;
    }
    DecodeResult decoded;
    if ((result = server.ReceiveReply(decoded)) != 0) return result;
    std::optional<uint32_t> attributes;
    if (const auto* ex = std::get_if<ListResExBody>(&decoded.message.body)) {
      channel_.SetServerSequences(static_cast<int64_t>(ex->first_seq), static_cast<int64_t>(ex->last_seq));
      offered_ = PeersOfList(*ex, channel_.Owner(), channel_.GetChID(), true);
      attributes = ex->list_attributes;
    } else if (const auto* plain = std::get_if<ListResBody>(&decoded.message.body)) {
      channel_.SetServerSequences(plain->first_seq, plain->last_seq);
      offered_ = PeersOfList(*plain, channel_.Owner(), channel_.GetChID(), true);
      attributes = plain->list_attributes;
    }
    waitForCandidates_ = true;
    if (attributes) {
      WEX_LOG_INFO("list_attr=%08X", *attributes);
      // The flag shortens the wait and does not remove it: WaitForCandidates still makes about a
      // hundred passes before it gives up.
      if ((*attributes & ListResExBody::kAttrNoCandidateWait) != 0) waitForCandidates_ = false;
    }
    return 0;
  }

  // A short wait, polled every 1 ms, for enough probed candidates; it ends on a stop.
  void WaitForCandidates(CQVLPeerCandidates& candidates, int64_t converted) {
    // A start from a video time does not poll for candidates. It waits at most 500 ms, or not at
    // all when fast switching is set.
    if (converted > 0) {
      if (CQVLSysParam::GetInstance().Get(SysParam::QVL_ADAPTIVE_STREAMING_FAST_SWITCH) == 0) {
        channel_.StopEvent().Wait(500);
      }
      return;
    }
    if (offered_.peers.empty()) return;
    const uint32_t mode = (p2p() & kP2PModeSelectFromServer) != 0 ? 6 : 5;
    const int32_t half = channel_.SubStreamCount() / 2;
    // Half of the offered peers, but at least two. With 16 sub-streams and 10 peers offered the
    // wait ends at 5 candidates, since that is reached before half of the sub-streams, 8; with 3
    // peers offered it ends at 2.
    const int32_t enough = std::max<int32_t>(2, static_cast<int32_t>(offered_.peers.size() / 2));
    for (int pass = 1; pass <= kProbeWaitPasses; ++pass) {
      if (channel_.StopEvent().Wait(1) == 0) return;
      std::vector<std::unique_ptr<CQVLPeer>> trial;
      // A copy for each pass, so that a trial selection cannot move the channel's real starting
      // point. The trial peers are only counted and then dropped.
      int64_t sequence = channel_.InitialRequestSequence();
      candidates.GetCandidatesEx(trial, &sequence, mode);
      const auto count = static_cast<int32_t>(trial.size());
      if (count >= half || count >= enough) return;
      // First true on pass 101. The flag is set back to its default on the way out.
      if (!waitForCandidates_ && pass > kProbeWaitPassesWithoutFlag) {
        waitForCandidates_ = true;
        return;
      }
    }
  }

  // Sub-streams whose first parent did not open get other candidates, up to
  // kOpenRetries attempts; the peers that failed are excluded from the next ones. When the
  // selection offers nobody the server takes them, as it takes every sub-stream of a
  // start-up that found no candidate. 0, or the last failure.
  uint32_t RetryFailedStreams(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, uint32_t result) {
    constexpr int kOpenRetries = 5;
    StartupRetryChannel* retry = channel_.Retry();
    if (retry == nullptr) return result;
    retry->StartParentSet();
    std::vector<int32_t> missing = retry->StreamsWithoutParent();
    // Every sub-stream has its parent: the failure was not a parent's, nothing to retry.
    if (missing.empty()) return result;
    for (int32_t index : missing) {
      // The chosen peers are looked up by sub-stream index, so an index outside the list or an
      // empty slot has no failed peer to record.
      if (index >= 0 && static_cast<size_t>(index) < chosen.size() && chosen[static_cast<size_t>(index)]) {
        channel_.AddNotifiedPeer(*chosen[static_cast<size_t>(index)]);
      }
    }
    const int64_t from = channel_.InitialRequestSequence();
    for (int attempt = 1; attempt <= kOpenRetries && !missing.empty(); ++attempt) {
      // Checked before each attempt, so a stop ends the retries with the last failure as the
      // result.
      if (ChannelStopped(&channel_)) return result;
      // Three less than the queue's gap, kept between 1 and 3: a gap of 10 gives 3, 5 gives 2 and
      // 2 gives 1.
      const int32_t queue_seconds = static_cast<int32_t>(std::clamp<int64_t>(retry->QueueGapSeconds() - 3, 1, 3));
      std::vector<std::unique_ptr<CQVLPeer>> offered =
          retry->RetryCandidates(from - channel_.SubStreamCount(), queue_seconds, attempt == kOpenRetries ? 3 : 0,
                                 retry->StartupMaxDepth(), static_cast<int32_t>(missing.size()));
      std::vector<const CQVLPeer*> parents;
      for (size_t i = 0; i < missing.size(); ++i) {
        // Fewer peers than missing sub-streams are shared in turn: two peers for three sub-streams
        // give the first, the second and the first again. The pointers refer to the offered list
        // or the server entry, and both outlive this attempt.
        const CQVLPeer* parent = offered.empty() ? &channel_.ServerEntry() : offered[i % offered.size()].get();
        WEX_LOG_INFO("failed stream(%d)===>retrying to %s", missing[i], parent->ToString().c_str());
        parents.push_back(parent);
      }
      WEX_LOG_INFO("now retrying...");
      const uint32_t opened = retry->OpenStreamsFrom(missing, parents, from);
      // A success does not erase an earlier failure, so the value returned after the last attempt
      // is a real error code.
      if (opened != 0) result = opened;
      // An opening may succeed for some sub-streams only, so the parent set is asked again instead
      // of relying on the result code. The order of the missing list still matches the parents
      // here, which is why it is replaced only after the loop.
      const std::vector<int32_t> still = retry->StreamsWithoutParent();
      for (size_t i = 0; i < missing.size(); ++i) {
        if (std::find(still.begin(), still.end(), missing[i]) != still.end()) channel_.AddNotifiedPeer(*parents[i]);
      }
      missing = still;
    }
    if (!missing.empty()) {
      WEX_LOG_ERROR("error[0x%08X]:too many retrying", result);
      return result;
    }
    WEX_LOG_INFO("retrying completed successfully");
    return 0;
  }

  uint32_t ChooseParents(CQVLPeerCandidates& candidates, std::vector<std::unique_ptr<CQVLPeer>>& chosen) {
    int64_t sequence = channel_.InitialRequestSequence();
    uint32_t result = candidates.GetCandidatesEx(chosen, &sequence, (p2p() & kP2PModeSelectFromServer) != 0 ? 2 : 1);
    // When no common candidate exists and the setting allows it, the selection runs once more from
    // sequence 0. The list is emptied first so that nothing from the first try is mixed in.
    if (result == kResultNoCommonCandidate &&
        CQVLSysParam::GetInstance().Get(SysParam::QVL_GET_CANDIDATES_AGAIN) == 1) {
      sequence = 0;
      chosen.clear();
      result = candidates.GetCandidatesEx(chosen, &sequence, 1);
    }
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:get candidates", result);
      return result;
    }
    // Selection may have changed the sequence, and the parents must be opened from the value that
    // fits the chosen peers.
    channel_.SetInitialRequestSequence(sequence);
    if (!relay() && (p2p() & kP2PModeServerCandidateReplacement) != 0 &&
        args_.mode != ViewerOpenArgs::kNoServerReplacement) {
      ReplaceServerCandidates(chosen);
    }
    return 0;
  }

  // Too many sub-streams on the channel server itself: the excess goes to relay servers.
  void ReplaceServerCandidates(std::vector<std::unique_ptr<CQVLPeer>>& chosen) {
    const CQVLPeer& server = channel_.ServerEntry();
    // The address alone is not enough, because a peer can share it with the server; port, channel
    // id and the zero peer id must agree too.
    auto is_server = [&](const CQVLPeer& peer) {
      return peer.IsEqual(server) && peer.port == server.port && peer.channelId == channel_.GetChID() &&
             peer.peerId == 0;
    };
    const auto count = std::count_if(chosen.begin(), chosen.end(), [&](const auto& peer) { return is_server(*peer); });
    WEX_LOG_INFO("[nbr] # of server candidate=%d", static_cast<int>(count));
    const int32_t half = channel_.SubStreamCount() / 2;
    if (count <= half) return;
    int32_t seen = 0;
    size_t next = 0;
    for (auto& peer : chosen) {
      // The counter rises for server entries only. With 16 sub-streams and 11 of them on the
      // server, the first 8 stay and the other 3 are replaced.
      if (!is_server(*peer) || ++seen <= half) continue;
      // When the offered servers run out, the remaining sub-streams stay on the channel server.
      if (next >= offered_.servers.size()) break;
      // Copied, since the offered list keeps its own entries; each offered server is used at most
      // once.
      auto relay = std::make_unique<CQVLPeer>(*offered_.servers[next++]);
      WEX_LOG_INFO("[nbr] replace %s with %s", peer->ToString().c_str(), relay->ToString().c_str());
      peer = std::move(relay);
    }
  }

  uint32_t StartThreads() {
    uint32_t result = channel_.StartGatheringThread();
    // The thread's own error code is replaced by the common one, as for the two threads below.
    if (result != 0) return kResultThreadFailed;
    // A relay runs without the peer-list and self-update threads. Serving begins last, once the
    // other threads have started.
    if (!relay()) {
      if (channel_.StartPeerListThread() != 0) return kResultThreadFailed;
      if (channel_.StartSelfUpdateThread() != 0) return kResultThreadFailed;
    }
    channel_.StartServing(relay());
    return 0;
  }

  uint32_t Finish() {
    channel_.ClearStatistics();
    channel_.SelfNotify(true);
    // An error recorded on the channel by now fails the start-up, although every step before
    // returned success.
    if (uint32_t error = channel_.LastError(); error != 0) return error;
    channel_.SetStartTick(channel_.ServerEntry().Now());
    // The peer's own entry is completed only at the end, because a redirection may have changed
    // the channel id since the start.
    channel_.EditSelfEntry([&](CQVLPeer& self) {
      self.peerId = channel_.SessionId();
      self.port = channel_.ListeningPort();
      self.channelId = channel_.GetChID();
      self.channel = channel_.Owner();
      WEX_LOG_INFO("my info=%lld,%s", static_cast<long long>(channel_.GetChID()), self.ToString().c_str());
    });
    return 0;
  }

  void Fail() { channel_.StopPeerContainers(); }

  ViewerStartupChannel& channel_;
  const ViewerOpenArgs& args_;
  uint64_t previousId_ = kUnsetId;
  bool redirected_ = false;
  bool waitForCandidates_ = true;
  // Filled by AskForPeers: the peers become candidates, and the servers are kept as replacements
  // for ReplaceServerCandidates.
  OfferedPeers offered_;
};

}  // namespace

uint32_t OpenViewer(ViewerStartupChannel& channel, const ViewerOpenArgs& args) { return Startup(channel, args).Run(); }

}  // namespace qvl
