// vesk::Tracker: the engine's client of the operator's tracker ("Tracker"). Channels post
// it registration, peer-list, removal and peer-statistic messages (tracker_request.h);
// it turns each into one REST request on its one lane, without retries, and answers the
// sender: status 200 gives the request's id with the body as bytes, unchanged; another
// status than 200 and 204 gives 7 (peer list) or 6 (registration) with the transfer
// text; 204, a removal (no sender) and a transfer that did not complete give nothing.
// One instance per process (GetInstance); tests may build their own while no other is
// registered. The configuration holder owns the TrackerConfig and outlives the tracker.
#pragma once

#include <atomic>
#include <cstdint>

#include "msg/message.h"
#include "server/config_records.h"
#include "server/server_base.h"
#include "server/tracker_request.h"

namespace vesk {

class Tracker : public ServerBase {
 public:
  static Tracker& GetInstance();

  Tracker();
  ~Tracker() override;

  // Keeps `config` (read at every request, its time-out included), registers "Tracker"
  // and starts the lane. A second call changes nothing. False only without a config.
  bool Initialize(TrackerConfig* config);
  void Release() override;

  void OnMessage(Message message) override;
  void OnResponseHeader(unsigned int status) override;
  void OnResponseBody(unsigned int status, const char* data, unsigned int size) override;

 private:
  using ServerBase::Initialize;

  bool SendRegisterPeerMessage(Message& message);
  void SendUnregisterPeerMessage(Message& message);
  void SendGetPeerlistMessage(Message& message);
  void SendPeerStatistic(Message& message);
  // Plans the request for `message` and sends it; false when it was refused or failed.
  bool Send(const Message& message);
  // Notes in the log what a peer-list or registration answer gets wrong (it is passed on
  // unchanged all the same).
  void CheckAnswer(uint16_t request_id, const char* data, unsigned int size) const;
  TrackerIdentity Identity() const;

  std::atomic<TrackerConfig*> config_{nullptr};
};

}  // namespace vesk
