// What the streamer shell needs of the engine feed: the engine's start and end for the
// whole process, the subscriptions the sessions read, the number of programs fed (the
// keep-alive watchdog's question), the monitor text of the status report and the
// manager's settings. The program wires a factory; without one it feeds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "session/segment_feed.h"

namespace halvane {

class StreamerFeed {
 public:
  virtual ~StreamerFeed() = default;
  // Starts the engine and the feed's monitor; once, on the shell's thread.
  virtual void Start() = 0;
  // Ends every feed and the engine; once, on the shell's thread, after the server ended.
  virtual void Stop() = 0;
  // One session's subscription; any thread.
  virtual std::unique_ptr<SubscriberInterface> Subscribe(const FeedRequest& request) = 0;
  virtual size_t FeedCount() = 0;
  // One line per fed program, each ending "\r\n", then "\r\n" and the engine's child report.
  virtual std::string MonitorText() = 0;
  virtual void SetBuffering(bool on) = 0;
  virtual void SetCaching(bool on) = 0;
  // How long a feed without subscribers is kept.
  virtual void SetCachingPeriod(int32_t seconds) = 0;
};

using StreamerFeedFactory = std::function<std::unique_ptr<StreamerFeed>()>;

}  // namespace halvane
