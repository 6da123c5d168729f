// CPeloHlsApp: the streamer program's start-up and end. It runs a maintenance switch
// and ends, or parses the agent parameters, makes sure it is the only streamer of the
// session, optionally checks the engine library's signature, reads its deployment
// settings and runs the dialog.
//
// Command line (the manager's, joined from argv with single spaces):
//   halvane "loglevel=<n>&a_port=<n>&check_lib=<0|1>&qt=<0|1>&deploy=<word>"
//   halvane /FirewallSafe | /RfPolicy | /DeleteFirewall
// It runs in its working folder, which may hold deployment.json (app/streamer_settings.h);
// WEX_SESSION names the session whose agents' objects it shares.
#pragma once

#include <memory>
#include <string>

#include "app/streamer_feed.h"
#include "platform/instance_lock.h"

namespace halvane {

// The engine library's file name, as the loader maps it.
inline constexpr char kEngineLibraryFileName[] = "libpeloqvl.so";
inline constexpr char kInstanceLockName[] = "__ORVEL_HLS_AGENT__";
inline constexpr char kFirewallRuleName[] = "Orvel HLS Olvenar";

class CPeloHlsApp {
 public:
  // Answers the process exit code: 0 for a normal end, a second instance and a
  // maintenance run; 1 when the engine library's signature is refused or no window
  // could be made.
  int InitInstance(const std::string& command_line, const StreamerFeedFactory& feed_factory);

 private:
  std::unique_ptr<platform::InstanceLock> instance_lock_;
};


}  // namespace halvane
