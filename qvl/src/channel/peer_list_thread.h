// The peer-list thread of a viewer channel: every peer-list period it asks the channel
// server for a fresh peer list, hands the peers to the candidates, refreshes their record
// of the server and measures how far this viewer lags behind the server.
//
// Also the pieces the viewer start-up shares with it: one exchange with the channel
// server over a fresh connection, and the peers of a peer-list answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "settings/socket_timeouts.h"
#include "tree/peer.h"
#include "wex/locks.h"
#include "wex/socket.h"
#include "wex/thread.h"
#include "wex/thread_manager.h"
#include "wire/frame_assembler.h"
#include "wire/message_dispatch.h"
#include "wire/message_framing.h"
#include "wire/peer_list.h"

namespace qvl {

class CQVLMediaQueue;
class CQVLPeerCandidates;
class CQVLStat;

// What the peer-list thread needs of its channel.
class PeerListChannel {
 public:
  virtual ~PeerListChannel() = default;
  virtual CQVLChannel* Owner() = 0;  // owner of the peers made from a list
  virtual uint64_t GetChID() = 0;
  virtual uint64_t SessionId() = 0;
  virtual uint8_t ProtocolVersion() { return kProtocolVersion; }
  // The channel server: addresses and port.
  virtual const CQVLPeer& ServerEntry() = 0;
  // This viewer as the channel information described it (its addresses).
  virtual CQVLPeer SelfEntry() = 0;
  // Seconds between exchanges; only the peer-list thread writes it after construction.
  virtual int32_t PeerListPeriod() = 0;
  virtual void SetPeerListPeriod(int32_t seconds) = 0;
  // The server's buffer range, as the last peer list gave it.
  virtual void SetServerSequences(int64_t first, int64_t last) = 0;
  virtual int64_t ServerFirstSeq() = 0;
  virtual int64_t ServerLastSeq() = 0;
  // An alert from the server (it may restore or stop the channel).
  virtual void HandleAlert(uint32_t code) = 0;
  // Null when the channel has none.
  virtual CQVLPeerCandidates* Candidates() = 0;
  virtual CQVLMediaQueue& MediaQueue() = 0;
  virtual CQVLStat& Statistics() = 0;
  // Set when the channel stops.
  virtual CWexEvent& StopEvent() = 0;
  virtual bool IsAlreadyStopped() = 0;
  virtual CWexThreadManager& ThreadManager() = 0;
};

// Connect, send and receive time-outs of a server exchange, in ms.
struct ServerTimeouts {
  int connect = kSocketTimeoutMs;
  int send = kSocketTimeoutMs;
  int receive = kSocketTimeoutMs;
};

// One connection to the channel server, at the address chosen from the server entry's
// texts. Every wait ends on its time-out or once `stopped(context)` answers non-zero.
// Each step logs its failure with the texts the start-up and the thread share.
class ServerConnection {
 public:
  ServerConnection(const CQVLPeer& server, ServerTimeouts timeouts, CWexSocketCancel stopped, void* context);
  ~ServerConnection() { Close(); }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  uint32_t Connect();
  // `name` is the request's name in the log ("VIEWER_START", "QVL_LIST_REQ").
  uint32_t Send(const std::vector<uint8_t>& request, const char* name);
  // The reply's header, checked against `check` before its body is read: 0, the socket's
  // code or the check's ("invalid msg" logged). `header` is filled once its 20 bytes are
  // in, also when the check refused it.
  uint32_t ReceiveHeader(const HeaderCheck& check, QVL_MSG_HEADER& header);
  // The reply's header bytes came in (checked or refused).
  bool header_in() const { return headerIn_; }
  // The rest of a one-reply exchange: the body the header announced, the connection
  // closed, the message decoded into `decoded` (a failure logged).
  uint32_t ReceiveReply(DecodeResult& decoded);
  void Close();

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

 private:
  CWexSocket socket_;
  FrameAssembler frames_;
  bool headerIn_ = false;
  std::string address_;
  uint16_t port_;
  CWexSocketCancel stopped_;
  void* context_;
};

// The peers of a peer-list answer. Relay servers (attribute 0x10) go to `servers` while
// `keep_servers` is set and are dropped otherwise; entries without a numeric address are
// left out. Owner and channel id are the receiving channel's.
struct OfferedPeers {
  std::vector<std::unique_ptr<CQVLPeer>> peers;
  std::vector<std::unique_ptr<CQVLPeer>> servers;
};
OfferedPeers PeersOfList(const ListResExBody& list, CQVLChannel* owner, uint64_t channel_id, bool keep_servers);
OfferedPeers PeersOfList(const ListResBody& list, CQVLChannel* owner, uint64_t channel_id, bool keep_servers);

// The Type-L line of a lag over 30 s.
std::string LagLine(uint64_t channel_id, int64_t server_final, int64_t own_final, const std::string& own_address,
                    uint64_t session_id, uint32_t lag_seconds, uint32_t rate, uint32_t p2p_mode);

// The thread procedure; its argument is a WexThreadArgs whose argument is the
// PeerListChannel. 0xE0000001 without one; 0xE0000007 when waiting on the stop event
// fails; after a stop, the code of the last exchange's failed step, or 0.
uint32_t _qvl_data_get_peer_list_proc(void* argument);

// Starts the thread on `thread`, which the caller keeps (it is not deleted at the end).
// 0, or 0xE0000006 when it cannot start.
uint32_t StartPeerListThread(PeerListChannel* channel, CWexThreadW& thread);

}  // namespace qvl
