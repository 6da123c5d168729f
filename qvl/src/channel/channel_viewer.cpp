// The channel as the viewer start-up and its parent links see it: what the start-up asks
// of the channel, the viewer's parents and threads, and their stop.
#include <cstdlib>
#include <ctime>
#include <thread>

#include "channel/channel.h"
#include "channel/channel_messages.h"
#include "channel/parents_view.h"
#include "channel/viewer_startup_view.h"
#include "channel/peer_list_thread.h"
#include "wire/viewer_session_messages.h"
#include "result_codes.h"
#include "settings/net_capacity.h"
#include "settings/text_codec.h"
#include "settings/user_info.h"
#include "tree/peer_parents.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// A restore that gives a sub-stream to a link already serving takes it onto that link.
class LinkSubStreamChanges : public LiveSubStreams {
 public:
  uint32_t Attach(CQVLPeerParent& link, CQVLInStream* in_stream, uint64_t from_sequence) override {
    return link.AttachSubStream(in_stream, from_sequence);
  }
  void Detach(CQVLPeerParent& link, CQVLInStream* in_stream) override { link.DetachSubStream(in_stream); }
};

// One stateless object serves every parent set. Being static, it outlives the sets that keep its
// address.
LiveSubStreams& LinkSubStreams() {
  static LinkSubStreamChanges changes;
  return changes;
}

// Set on a thread while it runs a channel call-in from a parent link or the peer-list
// thread: a stop from there cannot join the thread it runs on, so it only signals and
// the channel's destructor joins.
thread_local int insideViewerThread = 0;

// Matches the plain callback form that ServerConnection takes; the context must be the channel
// itself.
int ChannelStoppedTest(void* context) { return static_cast<CQVLChannel*>(context)->stopped() ? 1 : 0; }

// A counter and not a flag, because call-ins can nest on one thread: the end of an inner one must
// not clear the mark of the outer. The destructor lowers it on every way out.
struct InsideViewerThread {
  InsideViewerThread() { ++insideViewerThread; }
  ~InsideViewerThread() { --insideViewerThread; }
};

// A parent link as the message handlers see it.
class LinkAsParent final : public ParentLink {
 public:
  explicit LinkAsParent(CQVLPeerParent& link) : link_(link) {}
  bool IsAlreadyStopped() override { return link_.stopped(); }
  bool FindInStreamPeer(const CQVLPeer& peer) override { return link_.FindInStreamPeer(peer); }
  bool IsServerParent() override { return link_.IsServerParent(); }

 private:
  // Borrowed: the adapter lives on the stack of one ProcessParentMessage call and must not be kept
  // beyond it.
  CQVLPeerParent& link_;
};

}  // namespace

uint32_t CQVLChannel::Open(const std::u16string& host, const std::u16string& alternative_host, uint16_t port,
                           uint64_t channel_id, uint64_t attribute, const char* password, void* context,
                           QVL_CHANNEL_CALLBACK callback, int mode) {
  if (!full_) return kResultInvalidArgument;
  ViewerOpenArgs args;
  args.host = host;
  args.alternative_host = alternative_host;
  args.port = port;
  args.channel_id = channel_id;
  args.attribute = attribute;
  args.password = password;
  args.context = context;
  args.callback = callback;
  args.mode = mode;
  return OpenViewer(ViewerStartup(), args);
}

// On a failed refresh the body is left untouched and no attempt number is used up.
uint32_t CQVLChannel::NextStartRequest(ViewerStartExBody& body, uint8_t& attempt) {
  // The relay token is refreshed for every start; without login data the cookie is empty.
  BIN cookie{0, nullptr};
  const uint32_t auth = CQVLUserInfo::Instance().UpdateAuthData(kCookieModeViewer, &cookie, settings_->GetRelaySalt(),
                                                                static_cast<int64_t>(::time(nullptr)));
  if (auth != kResultOk) {
    WEX_LOG_ERROR("error[0x%08X]:update auth data", auth);
    return auth;
  }
  // Starts from a fresh body so that nothing of an earlier attempt is sent again.
  body = ViewerStartExBody{};
  // Copied by length, so zero bytes inside the cookie survive. The buffer belongs to this method
  // afterwards and is freed with free; for an empty cookie that is a null pointer, which free
  // ignores.
  body.cookie.assign(reinterpret_cast<const char*>(cookie.data), cookie.length);
  std::free(cookie.data);
  body.password = Password();
  body.up_bandwidth = CQVLNetCapacity::GetInstance().GetUpBandwidth();
  body.port = ownPort_.load();
  body.attributes = viewerAttribute_.load();
  attempt = NextStartAttempt();
  return kResultOk;
}

// Takes over the parent and root ids from the reply but keeps the channel's own id. An address the
// reply leaves empty does not erase the one already known.
uint32_t CQVLChannel::TakeChannelInfo(wire::ChannelInfoReply&& reply) {
  SetSessionId(static_cast<int64_t>(reply.ids.sessionId));
  SetChannelIds(OwnChID(), reply.ids.parentChannelId, reply.ids.rootChannelId);
  if (reply.block.extension) SetExtensionData(*reply.block.extension);
  info_.ReplaceChannelInfo(std::move(reply.block.info));
  std::lock_guard hold(selfLock_);
  if (!reply.ipv4.empty()) self_.ipv4 = UTF8ToWide(reply.ipv4);
  if (!reply.ipv6.empty()) self_.ipv6 = UTF8ToWide(reply.ipv6);
  return kResultOk;
}

uint64_t CQVLChannel::Bropt() {
  return info_.WithRecord([](const QVL_CHANNEL_INFO& record) { return static_cast<uint64_t>(record.bropt); });
}

// Accepts 1 to 32 sub-streams and numbers them from 0, so position and index agree. Old streams
// are stopped before they are destroyed. OpenParents and the monitors are handed raw pointers to
// these objects, so replace them only while neither is using them.
uint32_t CQVLChannel::CreateInStreams() {
  const int32_t count = subStreamCount_.load();
  if (count < 1 || count > 32) return kResultInvalidArgument;
  for (auto& stream : inStreams_) stream->Stop();
  inStreams_.clear();
  for (int32_t i = 0; i < count; ++i) inStreams_.push_back(std::make_unique<CQVLInStream>(this, i, clock_));
  return kResultOk;
}

void CQVLChannel::StartCandidates() {
  if (candidates_) candidates_->Start();
}

uint32_t CQVLChannel::OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, int64_t initial_seq) {
  std::vector<CQVLInStream*> streams;
  for (auto& stream : inStreams_) streams.push_back(stream.get());
  {
    std::lock_guard hold(threadsLock_);
    if (!parentsOwner_) {
      parentsOwner_ = std::make_unique<CQVLPeerParents>(parentsView_.get());
      parentsOwner_->SetLiveSubStreams(&LinkSubStreams());
      // Published last, after the set has its sub-stream changes: other methods load this pointer
      // without threadsLock_ and must not see a half-prepared set.
      parents_.store(parentsOwner_.get());
    }
  }
  uint32_t result = parents_.load()->OpenParents(chosen, server_, streams, initial_seq);
  // After a failed opening the monitors are left to OpenStreamsFrom, which starts them once every
  // sub-stream has a parent.
  if (result == kResultOk) StartSubStreamMonitors();
  return result;
}

uint32_t CQVLChannel::StartGatheringThread() {
  std::lock_guard hold(threadsLock_);
  if (gatheringThread_) return kResultOk;
  uint32_t error = kResultOk;
  gatheringThread_ = StartDataGathering(this, &error);
  // If no thread came back but no error was given either, kResultThreadFailed stands in, so a
  // missing thread is never reported as success.
  return gatheringThread_ ? kResultOk : (error != kResultOk ? error : kResultThreadFailed);
}

uint32_t CQVLChannel::StartPeerListThread() {
  std::lock_guard hold(threadsLock_);
  if (peerListThread_) return kResultOk;
  auto thread = std::make_unique<CWexThreadW>();
  // The qualifier is needed: inside the class the plain name would find this method and not the
  // free function.
  uint32_t result = qvl::StartPeerListThread(viewerStartupView_.get(), *thread);
  // The thread is kept only if it started. After a failure the member stays empty and a later call
  // can try again.
  if (result == kResultOk) peerListThread_ = std::move(thread);
  return result;
}

// Stops the containers without destroying them, so pointers to them stay valid. The monitors and
// the two threads are left to JoinViewerThreads.
void CQVLChannel::StopPeerContainers() {
  StopChildren(kStopInternal);
  if (candidates_) candidates_->Stop();
  if (CQVLPeerParents* parents = parents_.load()) parents->Stop();
}

void CQVLChannel::SetServerSequences(int64_t first, int64_t last) {
  // Two separate stores: a reader in between can see the new first sequence with the old last one.
  // A negative value is kept as its unsigned bit pattern, so -1 has every bit set.
  firstSeq_.store(static_cast<uint64_t>(first));
  lastSeq_.store(static_cast<uint64_t>(last));
}

uint32_t CQVLChannel::ProcessParentMessage(CQVLPeerParent& link, const DecodedMessage& message,
                                           std::span<const uint8_t> body) {
  // Marks the thread for the whole call, so a stop reached from a message handler returns from
  // JoinViewerThreads without waiting for this very thread.
  InsideViewerThread inside;
  if (const auto* alert = std::get_if<AlertBody>(&message.body)) {
    WEX_LOG_INFO("alert(0x%08X) from %s", alert->alert_code, link.ToString().c_str());
  }
  LinkAsParent parent(link);
  // Member information is filed with the address the connection really comes from.
  const GossipSender sender =
      IsMemberInfo(message.header.code) ? SenderOfConnection(link, link.socket->m_socket) : GossipSender{};
  // A parent's redirection feeds the candidates; it never re-opens the channel.
  const uint32_t result = ProcessChannelMessage(*this, message, body, &parent, RedirectStartUp(), sender);
  if (result == kResultUnexpectedMessage) {
    // Messages of other layers (member information, peer notices) end no link.
    WEX_LOG_INFO("ignored msg(0x%X) from %s", message.header.code, link.ToString().c_str());
    return kResultOk;
  }
  return result;
}

// Asks the server the channel was opened with. Any failure answers 0, so the caller cannot tell it
// from a real sequence 0.
int64_t CQVLChannel::ConvertVideoTimeToSeq(int64_t video_time) {
  uint64_t sequence = 0;
  const uint32_t result = ConvertVideoTimeToSeq(server_, static_cast<uint64_t>(video_time), &sequence);
  return result == kResultOk ? static_cast<int64_t>(sequence) : 0;
}

// Each step runs only while the result is still good, so the first failure skips the rest and
// reaches the common end. The sequence is written only on success, and the pointer may be null.
// The call blocks on the network; the stop test is passed along with the start-up's timeouts.
uint32_t CQVLChannel::ConvertVideoTimeToSeq(const CQVLPeer& server, uint64_t video_time, uint64_t* sequence) {
  if (server.ipv4.empty() && server.ipv6.empty()) {
    WEX_LOG_ERROR("error:invalid string(%s)", "");
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  ServerConnection connection(server, ViewerStartup().StartupTimeouts(), ChannelStoppedTest, this);
  WEX_LOG_INFO("start(%s:%d)", connection.address().c_str(), connection.port());
  std::vector<uint8_t> request;
  uint32_t result = BuildMessage(QvlMsg::QVL_CONV_REQ, GetChID(), ConvReqBody{ConvReqBody::kVideoTimeToSequence, video_time},
                                 request, 0, ProtocolVersion());
  if (result != kResultOk) WEX_LOG_ERROR("error[0x%08X]:create QVL_CONV_REQ", result);
  QVL_MSG_HEADER header{};
  DecodeResult decoded;
  if (result == kResultOk) result = connection.Connect();
  if (result == kResultOk) result = connection.Send(request, "QVL_CONV_REQ");
  if (result == kResultOk) result = connection.ReceiveHeader({GetChID(), ProtocolVersion()}, header);
  if (result == kResultOk) result = connection.ReceiveReply(decoded);
  if (result == kResultOk) {
    const auto* answer = std::get_if<ConvResBody>(&decoded.message.body);
    // get_if answers null when the reply decoded to some other kind of body.
    if (answer == nullptr) {
      WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", kResultUnexpectedMessage, header.code);
      result = kResultUnexpectedMessage;
    } else {
      WEX_LOG_INFO("conv[0x%08X]:%lld===>%lld", result, static_cast<long long>(video_time),
                   static_cast<long long>(answer->sequence));
      if (sequence != nullptr) *sequence = answer->sequence;
    }
  }
  WEX_LOG_INFO("end[0x%08X]", result);
  return result;
}

void CQVLChannel::UpdateParentsSubStreams() {
  if (CQVLPeerParents* parents = parents_.load()) parents->UpdateAllSubStream();
}

void CQVLChannel::ParentDropped(CQVLPeerParent& link, uint32_t result) {
  InsideViewerThread inside;
  // Restoring the dropped sub-streams elsewhere comes with peer parents.
  WEX_LOG_ERROR("error[0x%08X]:parent dropped(%s)", result, link.ToString().c_str());
}

void CQVLChannel::HandleAlert(uint32_t code) {
  // Covers whatever Alert leads to on this thread, including a stop of the channel.
  InsideViewerThread inside;
  Alert(code, false);
}

// The parent links stop first, then the monitors are joined, and the gathering and peer-list
// threads come last. A call from inside a viewer thread does nothing here, but the destructor's
// call is never skipped.
void CQVLChannel::JoinViewerThreads(bool from_destructor) {
  if (!from_destructor && insideViewerThread > 0) return;  // the destructor joins
  if (CQVLPeerParents* parents = parents_.load()) parents->Stop();
  StopSubStreamMonitors();
  std::unique_ptr<CWexThreadW> gathering;
  std::unique_ptr<CWexThreadW> peer_list;
  {
    std::lock_guard hold(threadsLock_);
    // The threads are taken out under the lock and waited for outside it, so the Start methods are
    // not blocked meanwhile. A second caller finds empty pointers and waits for nothing.
    gathering.swap(gatheringThread_);
    peer_list.swap(peerListThread_);
  }
  if (gathering) gathering->Wait();
  if (peer_list) peer_list->Wait();
}

}  // namespace qvl
