/*
 * Runs the periodic exchange with the channel server: wait out the period, connect, send a list
 * request, check the reply's header, then read and decode its body. The decoded list updates the
 * server's sequence range in the channel first, because the server record and the lag measurement
 * read it back from there. Offered peers are built as owned objects and lent to the candidates as
 * plain pointers. The stop event ends the waits between exchanges, and the stop callback ends the
 * socket waits within one. ServerConnection must be used in the order connect, send, header,
 * reply.
 */
#include "channel/peer_list_thread.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "channel/channel_statistics.h"
#include "channel/data_gathering.h"
#include "channel/media_queue.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/http_log.h"
#include "settings/net_capacity.h"
#include "settings/system_parameters.h"
#include "settings/text_codec.h"
#include "tree/peer_candidates.h"
#include "wex/file_log.h"
#include "wex/socket_reader.h"
#include "wire/message_dispatch.h"

namespace qvl {

namespace {

constexpr int64_t kOneSecondOfVideo = 10'000'000;  // 100-ns units
constexpr uint32_t kReportedLag = 30;              // s

// Picks the text by the IPv4/IPv6 preference setting. If that yields nothing, it falls back to
// IPv4 and then to IPv6, so the result is empty only when the selection and both texts are.
std::string ChosenAddress(const CQVLPeer& peer) {
  std::u16string address = CQVLNetCapacity::GetInstance().SelectAddress(
      peer.ipv4.c_str(), peer.ipv6.c_str(), CQVLSysParam::GetInstance().Get(SysParam::QVL_IPV4_V6_PREFER_OPTION));
  if (address.empty()) address = peer.ipv4.empty() ? peer.ipv6 : peer.ipv4;
  return WideToUTF8(address);
}

// A relay server's entry names the channel it serves, not a session: its id is the
// peer's channel id and its peer id is 0, as for every server parent.
void TakeEntryId(CQVLPeer& peer, uint64_t entry_id, uint64_t channel_id) {
  // Reads peer.attr, so the attributes must be copied in before this is called. With entry id 77
  // on channel 5, a server gets peerId 0 and channelId 77, while an ordinary peer gets peerId 77
  // and channelId 5.
  const bool server = (peer.attr & kPeerAttrServer) != 0;
  peer.peerId = server ? 0 : entry_id;
  peer.channelId = server ? entry_id : channel_id;
}

// Declared without a body on purpose of use: PeersOf picks one of the two specializations below by
// the list's entry type, and a new entry type needs its own.
template <typename Entry>
std::unique_ptr<CQVLPeer> PeerOf(const Entry& entry, CQVLChannel* owner, uint64_t channel_id);

// Here the addresses arrive as text, so each is checked before it is converted. One valid address
// is enough and the other stays empty; with neither, null tells PeersOf to skip the entry.
template <>
std::unique_ptr<CQVLPeer> PeerOf(const QVL_PEER_ENTRY_EX& entry, CQVLChannel* owner, uint64_t channel_id) {
  const bool v4 = IsNumericAddress(entry.ipv4, 4);
  const bool v6 = IsNumericAddress(entry.ipv6, 6);
  if (!v4 && !v6) return nullptr;
  auto peer = std::make_unique<CQVLPeer>(owner);
  if (v4) peer->ipv4 = UTF8ToWide(entry.ipv4);
  if (v6) peer->ipv6 = UTF8ToWide(entry.ipv6);
  peer->port = entry.port;
  peer->attr = entry.attributes;
  TakeEntryId(*peer, entry.id, channel_id);
  return peer;
}

// This form carries no IPv6 address, and its IPv4 text is generated here rather than received, so
// there is nothing to check and the result is never null.
template <>
std::unique_ptr<CQVLPeer> PeerOf(const QVL_PEER_ENTRY& entry, CQVLChannel* owner, uint64_t channel_id) {
  auto peer = std::make_unique<CQVLPeer>(owner);
  peer->ipv4 = UTF8ToWide(Ipv4Text(entry.ipv4));
  peer->port = entry.port;
  peer->attr = entry.attributes;
  TakeEntryId(*peer, entry.id, channel_id);
  return peer;
}

// Shared by both list forms. Peers keep the order of the list, and repeated entries are not merged
// here.
template <typename List>
OfferedPeers PeersOf(const List& list, CQVLChannel* owner, uint64_t channel_id, bool keep_servers) {
  WEX_LOG_INFO("[%lld,%lld],numPeer=%d", static_cast<long long>(list.first_seq), static_cast<long long>(list.last_seq),
               static_cast<int>(list.entries.size()));
  OfferedPeers offered;
  for (const auto& entry : list.entries) {
    std::unique_ptr<CQVLPeer> peer = PeerOf(entry, owner, channel_id);
    if (peer == nullptr) continue;
    if ((peer->attr & kPeerAttrServer) != 0) {
      if (!keep_servers) {
        WEX_LOG_INFO("[nbr] ignore=%s", peer->ToString().c_str());
        continue;
      }
      WEX_LOG_INFO("[nbr] server=%s", peer->ToString().c_str());
      offered.servers.push_back(std::move(peer));
    } else {
      WEX_LOG_INFO("peer=%s,attr=%016llX", peer->ToString().c_str(), static_cast<unsigned long long>(peer->attr));
      offered.peers.push_back(std::move(peer));
    }
  }
  return offered;
}

// The context must have been passed as a PeerListChannel pointer, since the cast back from void*
// does no conversion from another type.
int ChannelStopped(void* context) { return static_cast<PeerListChannel*>(context)->IsAlreadyStopped() ? 1 : 0; }

// The pointers are borrowed: they hold only while the vector that owns the peers lives and keeps
// its elements.
std::vector<const CQVLPeer*> Pointers(const std::vector<std::unique_ptr<CQVLPeer>>& peers) {
  std::vector<const CQVLPeer*> out;
  for (const auto& peer : peers) out.push_back(peer.get());
  return out;
}

// The thread's work; one exchange per cycle.
class PeerListThread {
 public:
  explicit PeerListThread(PeerListChannel& channel) : channel_(channel) {}

  // Waits before the first exchange, so nothing is requested until one period has passed. A failed
  // exchange does not end the loop; its code is kept and replaced by the next result, so a later
  // success turns it back to 0.
  uint32_t Run() {
    uint32_t last_failure = 0;
    for (;;) {
      // Read anew each cycle because Exchange may change it. The wait takes milliseconds, so 30
      // becomes 30000, and a negative period counts as 0.
      const int32_t period = channel_.PeerListPeriod();
      const int wait = channel_.StopEvent().Wait(static_cast<uint32_t>(std::max(period, 0)) * 1000u);
      // 2 is a failed wait and 0 the stop event; any other result, such as the period running out,
      // goes on to an exchange.
      if (wait == 2) {
        WEX_LOG_ERROR("error[%u]:wait for object", static_cast<unsigned>(errno));
        return kResultInvalidLength;
      }
      if (wait == 0) {
        WEX_LOG_INFO("stop:i got it");
        return last_failure;
      }
      last_failure = Exchange();
    }
  }

 private:
  // Each early return leaves the connection to the destructor, which closes it. The return value
  // is what Run remembers as the last failure.
  uint32_t Exchange() {
    ServerConnection server(channel_.ServerEntry(), ServerTimeouts{}, ChannelStopped, &channel_);
    uint32_t result = server.Connect();
    if (result != 0) return result;
    // Taken from the settings only after a successful connect, so an unreachable server leaves the
    // previous period in force.
    channel_.SetPeerListPeriod(CQVLSysParam::GetInstance().Get(SysParam::QVL_PERIOD_GET_PEER_LIST));
    std::vector<uint8_t> request;
    result = BuildMessage(QvlMsg::QVL_LIST_REQ_EX, channel_.GetChID(), ListReqExBody{channel_.SessionId()}, request, 0,
                          channel_.ProtocolVersion());
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:create QVL_LIST_REQ", result);
      return result;
    }
    if ((result = server.Send(request, "QVL_LIST_REQ")) != 0) return result;
    QVL_MSG_HEADER header;
    if ((result = server.ReceiveHeader({channel_.GetChID(), channel_.ProtocolVersion()}, header)) != 0) return result;
    // An alert is accepted in place of a list, since the server may answer either way. Other codes
    // end the exchange before the body is read.
    if (header.code != QvlMsg::QVL_LIST_RES && header.code != QvlMsg::QVL_LIST_RES_EX && header.code != QvlMsg::ALERT) {
      WEX_LOG_ERROR("error:unexpected msg(0x%X)", header.code);
      return kResultUnexpectedMessage;
    }
    DecodeResult decoded;
    if ((result = server.ReceiveReply(decoded)) != 0) return result;
    OfferedPeers offered;
    // After an alert the offered set stays empty, but the steps below still run unless the channel
    // has stopped, using the sequence range already stored.
    if (const auto* alert = std::get_if<AlertBody>(&decoded.message.body)) {
      channel_.HandleAlert(alert->alert_code);
    } else if (const auto* ex = std::get_if<ListResExBody>(&decoded.message.body)) {
      channel_.SetServerSequences(static_cast<int64_t>(ex->first_seq), static_cast<int64_t>(ex->last_seq));
      offered = PeersOfList(*ex, channel_.Owner(), channel_.GetChID(), false);
    } else if (const auto* plain = std::get_if<ListResBody>(&decoded.message.body)) {
      channel_.SetServerSequences(plain->first_seq, plain->last_seq);
      offered = PeersOfList(*plain, channel_.Owner(), channel_.GetChID(), false);
    }
    CQVLPeerCandidates* candidates = channel_.Candidates();
    // Handling the alert may have stopped the channel. That, or having no candidates, is not a
    // failure, so the exchange ends with 0.
    if (candidates == nullptr || channel_.IsAlreadyStopped()) return 0;
    RefreshServerRecord(*candidates);
    // The owning vectors live until this function returns, which keeps the borrowed pointers valid
    // during the call.
    result = candidates->AddCandidates(Pointers(offered.peers));
    if (result != 0) {
      WEX_LOG_ERROR("error[0x%08X]:add peers", result);
      return result;
    }
    MeasureLag();
    return 0;
  }

  // The range is read back from the channel, so it must have been stored before this runs. The
  // record carries this channel's id, not the one in the server entry.
  void RefreshServerRecord(CQVLPeerCandidates& candidates) {
    const CQVLPeer& server = channel_.ServerEntry();
    CandidateServerRecord record;
    record.channelId = channel_.GetChID();
    record.ipv4 = server.ipv4;
    record.ipv6 = server.ipv6;
    record.port = server.port;
    record.firstSeq = channel_.ServerFirstSeq();
    record.lastSeq = channel_.ServerLastSeq();
    record.tick = server.Now();
    candidates.SetServerRecord(record);
  }

  // Compares the last sequence number the server announced with the last one this viewer holds,
  // and turns the difference into seconds. It gives up without a sample whenever a figure is
  // missing or the server is not ahead.
  void MeasureLag() {
    CQVLMediaQueue& queue = channel_.MediaQueue();
    int64_t first_time = -1, last_time = -1;
    queue.Lock();
    // The time range is read under the queue's lock. A failed read sets both times to -1, which
    // the range test below rejects.
    if (queue._GetTimeInfo(1, &first_time, nullptr, &last_time) != 0) first_time = last_time = -1;
    queue.Unlock();
    int64_t own_final = 0;
    if (queue.GetFinalSeq(&own_final) != 0) own_final = 0;
    const int64_t server_final = channel_.ServerLastSeq();
    const int32_t rate = queue.sequence_rate();
    if (server_final <= 0 || own_final <= 0 || server_final <= own_final) return;
    // At least one second must be buffered, that is 10,000,000 units between first and last time;
    // less than that gives no sample.
    if (first_time < 0 || last_time < 0 || last_time <= first_time || last_time - first_time < kOneSecondOfVideo) return;
    // A rate of 0 gives no sample: there is no lag to tell.
    if (rate <= 0) return;
    // Whole seconds, rounded down: server 5000, own 1000 and rate 100 give 40, while a difference
    // of 3099 gives 30 and is not reported.
    const int64_t latency = (server_final - own_final) / rate;
    // Clamped before narrowing, so a huge difference cannot wrap to a negative sample. Short lags
    // are recorded too; only the log line has a threshold.
    channel_.Statistics().AddLatency(static_cast<int32_t>(std::min<int64_t>(latency, INT32_MAX)));
    if (latency <= kReportedLag) return;
    std::string line = LagLine(channel_.GetChID(), server_final, own_final, ChosenAddress(channel_.SelfEntry()),
                               channel_.SessionId(), static_cast<uint32_t>(std::min<int64_t>(latency, UINT32_MAX)),
                               static_cast<uint32_t>(rate), CQVLSettings::GetInstance().GetP2PMode());
    SendHttpLogEx(false, UTF8ToWide(line));
  }

  PeerListChannel& channel_;
};

}  // namespace

// Nothing is connected yet. The address is chosen once here, and the time-outs are in place before
// Connect uses the socket.
ServerConnection::ServerConnection(const CQVLPeer& server, ServerTimeouts timeouts, CWexSocketCancel stopped,
                                   void* context)
    : socket_(CQVLSysParam::GetInstance().Get(SysParam::QVL_SUPPORT_IPV6) != 0, EngineSocketOptions()),
      address_(ChosenAddress(server)),
      port_(server.port),
      stopped_(stopped),
      context_(context) {
  socket_.m_connectTimeout = timeouts.connect;
  socket_.m_sendTimeout = timeouts.send;
  socket_.m_recvTimeout = timeouts.receive;
}

uint32_t ServerConnection::Connect() {
  uint32_t result = socket_.ConnectHostWithCB(address_.c_str(), port_, stopped_, context_);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:connect(%s:%d)", result, address_.c_str(), port_);
    Close();
  }
  return result;
}

uint32_t ServerConnection::Send(const std::vector<uint8_t>& request, const char* name) {
  uint32_t result = socket_.SendDataWithCB(request.data(), static_cast<int>(request.size()), stopped_, context_);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:send %s(%s:%d),len=%d", result, name, address_.c_str(), port_,
                  static_cast<int>(request.size()));
  }
  return result;
}

// The check has to be set before any bytes are fed to the assembler. A refused header still counts
// as a successful receive, so failed() must be asked separately.
uint32_t ServerConnection::ReceiveHeader(const HeaderCheck& check, QVL_MSG_HEADER& header) {
  frames_.set_check(check);
  uint32_t result = wex::RecvWanted(socket_, frames_, stopped_, context_);
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive header(%s:%d)", result, address_.c_str(), port_);
    return result;
  }
  // Set before the refusal test, so a caller can tell a server that answered badly from one that
  // did not answer.
  headerIn_ = true;
  header = frames_.last_header();
  if (frames_.failed()) {
    WEX_LOG_ERROR("error[0x%08X]:invalid msg", frames_.error());
    return frames_.error();
  }
  return 0;
}

// Only valid after ReceiveHeader returned 0, since the assembler then knows how much body to
// expect.
uint32_t ServerConnection::ReceiveReply(DecodeResult& decoded) {
  const uint32_t length = frames_.last_header().length;
  const uint32_t result = wex::RecvWanted(socket_, frames_, stopped_, context_);
  // Closed on success and failure alike, before decoding, because no second reply is read on this
  // connection.
  Close();
  if (result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:receive data(%s:%d),len=%u", result, address_.c_str(), port_, length);
    return result;
  }
  Frame reply;
  frames_.Next(reply);
  decoded = DecodeMessage(reply.header, reply.body);
  if (decoded.result != 0) WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", decoded.result, reply.header.code);
  return decoded.result;
}

// Resetting the descriptor to -1 makes repeated calls harmless, such as the destructor's after
// ReceiveReply.
void ServerConnection::Close() {
  if (socket_.m_socket >= 0) ::close(socket_.m_socket);
  socket_.m_socket = -1;
}

OfferedPeers PeersOfList(const ListResExBody& list, CQVLChannel* owner, uint64_t channel_id, bool keep_servers) {
  return PeersOf(list, owner, channel_id, keep_servers);
}

OfferedPeers PeersOfList(const ListResBody& list, CQVLChannel* owner, uint64_t channel_id, bool keep_servers) {
  return PeersOf(list, owner, channel_id, keep_servers);
}

std::string LagLine(uint64_t channel_id, int64_t server_final, int64_t own_final, const std::string& own_address,
                    uint64_t session_id, uint32_t lag_seconds, uint32_t rate, uint32_t p2p_mode) {
  // The keys do not match the parameter names: NetDelay carries the server's final sequence,
  // AVDelay the viewer's own, Index the rate and DnBw the P2P mode. Text beyond 511 characters is
  // cut off.
  char line[512];
  std::snprintf(line, sizeof line, "Type=L&ChID=%lld&NetDelay=%lld&AVDelay=%lld&ConnectIP=%s&UserID=%lld&Gap=%u&Index=%u&DnBw=%d",
                static_cast<long long>(channel_id), static_cast<long long>(server_final),
                static_cast<long long>(own_final), own_address.c_str(), static_cast<long long>(session_id), lag_seconds,
                rate, static_cast<int>(p2p_mode));
  return line;
}

uint32_t _qvl_data_get_peer_list_proc(void* argument) {
  auto* args = static_cast<WexThreadArgs*>(argument);
  if (args == nullptr || args->argument == nullptr) {
    WEX_LOG_ERROR("error:invalid argument");
    return kResultInvalidArgument;
  }
  auto* channel = static_cast<PeerListChannel*>(args->argument);
  CWexThreadW* self = args->thread;
  // Registered for as long as the work runs. Remove must come before the possible delete below, or
  // the manager would be left with a dangling pointer.
  channel->ThreadManager().Add(self);
  WEX_LOG_INFO("start");
  uint32_t result = PeerListThread(*channel).Run();
  channel->ThreadManager().Remove(self);
  WEX_LOG_INFO("end[0x%08X]", result);
  if (self != nullptr && (self->flags() & kWexThreadSelfDelete) != 0) delete self;
  return result;
}

// The channel is passed as a bare pointer, so it must stay alive until the thread has ended.
uint32_t StartPeerListThread(PeerListChannel* channel, CWexThreadW& thread) {
  uint32_t rc = thread.Create(nullptr, 0, &_qvl_data_get_peer_list_proc, channel, 0, kWexThreadArgBlock);
  if (rc != 0) {
    WEX_LOG_ERROR("error[%u]:create getting-peer-list thread", rc);
    return kResultThreadFailed;
  }
  return 0;
}

}  // namespace qvl
