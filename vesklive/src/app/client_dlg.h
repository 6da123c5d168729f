// vesk::CclientDlg: the agent's main window, in the agents' window shell
// (host/agent_window.h). Over the shell it asks before the tray menu's exit while
// streams are served, restarts every stream when the system resumes, gives freed memory
// back each minute, and starts and stops the engine bridge and the loopback server. Owned by the application object for
// the length of DoModal; everything runs on the thread that calls it.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/vesk_main.h"
#include "host/agent_window.h"
#include "server/http_server.h"

namespace vesk {

class CclientDlg : public AgentWindow {
 public:
  // `log_level` is the engine's, given to the bridge when the engine starts.
  explicit CclientDlg(unsigned log_level);
  ~CclientDlg() override;

 private:
  void Start() override;
  std::string Description() const override;
  size_t ServedCount() const override;
  int64_t OnProgramMessage(const platform::WindowMessage& message) override;
  void OnProgramTimer(uint32_t id) override;
  void OnKeepAwake() override;
  void OnDestroy() override;
  void OnDestroyed() override;

  void StartEngine(unsigned log_level);
  void StopEngine();

  const unsigned log_level_;
  std::shared_ptr<VeskMain> bridge_;
  std::unique_ptr<CHTTPServer> server_;
};

}  // namespace vesk
