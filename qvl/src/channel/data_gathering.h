// The gathering thread of a viewer channel: the one consumer of the channel's incoming
// sub-streams. It visits them in turn, puts their units back into one flow of strictly
// increasing sequences, stores each in the channel's media queue and hands it to the
// channel's children. It holds a sub-stream that ran ahead after a jump and, when a
// jump is larger than loss can explain, asks the lagging sub-streams to be restored
// further ahead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel/in_stream.h"
#include "wex/locks.h"
#include "wex/thread.h"
#include "wex/thread_manager.h"

namespace qvl {

class CQVLMediaQueue;
class CQVLStat;

// What the gathering thread needs of its channel, besides what the in-streams need.
class GatheringChannel : public InStreamChannel {
 public:
  // The in-stream of sub-stream `index`; null when it is missing.
  virtual CQVLInStream* InStream(int index) = 0;
  virtual int64_t InitialRequestSequence() = 0;
  virtual bool KeyFrameStart() = 0;
  // System parameter QVL_INITIAL_KEYFRAME_REQ.
  virtual int32_t InitialKeyFrameRequest() = 0;
  virtual uint64_t GetChID() = 0;
  virtual CQVLMediaQueue& MediaQueue() = 0;
  virtual CQVLStat& Statistics() = 0;
  // Set when the channel stops; the thread ends on it.
  virtual CWexEvent& StopEvent() = 0;
  // An auto-reset event set when an in-stream queued a unit and when the channel stops:
  // the thread waits on it while the sub-stream it reads from has nothing.
  virtual CWexEvent& UnitEvent() = 0;
  virtual CWexThreadManager& ThreadManager() = 0;
  // The parent whose sub-stream the thread waits for.
  virtual void SetHoldingParent(const std::u16string& address) = 0;
  // Lets the parents drop their stopped members, then counts them.
  virtual int CollectParentCount() = 0;
  virtual bool HasChildren() = 0;
  // Relays a stored unit to the children; 0 or an error code. The unit is the caller's
  // and lives only during the call.
  virtual uint32_t BroadcastData(const CQVLStreamData& unit) = 0;
  // The peer-list thread, handed over when the gathering thread ends (null: none).
  virtual std::unique_ptr<CWexThreadW> TakePeerListThread() = 0;
};

// The thread procedure. It takes a WexThreadArgs whose argument is the GatheringChannel;
// the channel must outlive the thread. 0 after a stop, 0xE0000007 when waiting on the
// stop event fails, 0xE0000001 without an argument.
uint32_t _qvl_data_gathering_proc(void* argument);

// Starts the thread for `channel`. The owner keeps the thread object to join it after
// setting the stop event. Null, with the error in `error`, when it cannot start.
std::unique_ptr<CWexThreadW> StartDataGathering(GatheringChannel* channel, uint32_t* error);

}  // namespace qvl
