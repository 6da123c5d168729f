// CQVLPeerCandidate: a peer the channel may take a parent from, with what probing it has
// taught: its buffer map, depth, load, ISP and the bandwidth window. Created from a peer
// record and owned by the candidate list; qualification and selection read the figures
// under the list's lock. Its socket has one user at a time and no lock: its own probe
// thread, or the list's probe loop under the list's lock, which never waits on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "settings/sample_window.h"
#include "settings/socket_timeouts.h"
#include "tree/peer.h"
#include "wex/locks.h"
#include "wire/frame_assembler.h"
#include "wire/info_messages.h"

namespace qvl {

class CandidateProbeThread;
struct ProbeChannel;

class CQVLPeerCandidate : public CQVLPeer {
 public:
  static constexpr int32_t kMaxCurBW = 102400;

  explicit CQVLPeerCandidate(const CQVLPeer& peer, wex::SteadyClock clock = wex::SteadyNowNs);
  // Stops and waits for a probe thread that still runs.
  ~CQVLPeerCandidate() override;

  // A plain copy of the peer, its attribute read under figuresLock (the probe writes it).
  std::unique_ptr<CQVLPeer> CopyPeer(wex::SteadyClock clock) const;

  // Starts the blocking probe thread (once); 0.
  uint32_t Start(const ProbeChannel& channel);

  // Sets the stopped flag; a running probe ends at its next step.
  void Stop();
  // -1 (after logging "already stopped") once stopped, else 0.
  int IsAlreadyStopped() const;
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // The probe answer's handler, on a body the decoder accepted: the state fields its
  // text carries (a missing key keeps its field) and its probe length.
  void ProcessInfoRes(const InfoResBody& answer);
  // Records a processed answer that took `seconds`: on a measuring probe (infoFlags bit
  // 0) a bandwidth sample of payloadLen x 8 / seconds / 1024 kbps goes into the window and
  // resets curBW to the new average; every answer counts and stamps tmLastUpdate. A
  // duration of 0 or less gives no sample (it would be a division by zero); samples enter
  // the window capped at 102400 kbps, the range of curBW.
  void ActionUpdate(double seconds);

  // Guards the figures between the probe thread that writes them and the list's readers
  // (taken inside the list's candidatesLock, never around it).
  mutable std::mutex figuresLock;
  // Signalled by Stop; the probe thread waits on it between probes.
  CWexEvent stopEvent{1};
  // Set while a probe thread runs for this candidate; a released candidate is deleted
  // only once it is clear.
  std::atomic<bool> probeRunning{false};

  int32_t probePeriod = 5;  // s
  uint64_t memberListTick = 0;  // ms of the last member-list request to it; candidatesLock
  uint32_t aveBW = 0;       // kbps
  uint32_t sampleCount = 0;
  uint32_t updateCount = 0;
  uint32_t upBW = 0;  // kbps, the last sample
  int64_t firstSeq = 0;
  int64_t lastSeq = 0;
  uint64_t tmLastUpdate = 0;  // ms
  uint32_t infoFlags = 0;
  uint32_t payloadLen = 0;
  float selectBW = 0;
  int32_t curBW = 0;  // kbps, 0..102400
  int32_t depth = 0;
  int32_t capacity = 0;
  int32_t nServing = 0;
  int32_t isp = 0;
  uint32_t memory = 0;  // per cent
  uint32_t cpu = 0;     // per cent
  CQVLSampleWindow bwWindow;

  // Non-blocking probing, driven by the candidate list's probe loop under its lock.
  // States: 0 idle, 1 connecting, 2 sending, 3 receiving the header, 4 the body.
  void ResetProbe();
  // One step each: 0 (done or not yet), or an error code after which the probe is reset.
  uint32_t ActionSend();
  uint32_t ActionRecvHeader(uint64_t chid, uint8_t version);
  uint32_t ActionRecvBody();
  // One non-blocking receive of what the answer still wants: the count received, 0 when
  // nothing is there yet, or -1 when the connection failed or closed.
  long ReceiveAnswer();

  int32_t probeState = 0;
  uint64_t stateTick = 0;  // ms: last return to state 0
  uint64_t connectTick = 0;
  uint64_t sendTick = 0;
  uint64_t recvTick = 0;
  uint32_t sendLeft = 0;
  uint32_t probeCount = 0;
  std::vector<uint8_t> sendBuf;
  FrameAssembler answerFrames;  // the probe's answer
  bool firstProbe = true;
  int64_t stopwatchStartNs = 0;

 private:
  std::atomic<bool> stopped_{false};
  // Last, so that it ends before any field it uses goes.
  std::unique_ptr<CandidateProbeThread> probeThread_;
};

}  // namespace qvl
