// AMUpdateW keeps the installed programs current. A check downloads the signed release
// description from the update server of the deployment, compares it with what is
// installed, and when an update is due a thread downloads the updater into a private
// folder, checks its signature (which names the release it belongs to) and runs it with
// "update=" and the description's address (the thread's run: update_job.h; the download
// and its check: updater_download.h; the updater's run: updater_run.h).
// An update that replaces the manager itself is handed to the main thread instead,
// which runs the updater (UpdateAndRestart) and then ends the manager.
//
// One object exists, owned by the agent launcher. CheckUpdate may be called from any
// thread; one check runs at a time, and a check never waits for another one or for a
// download: it answers 2 and the caller asks again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "launcher/update_check.h"
#include "param/deployment_settings.h"
#include "update/update_description.h"
#include "update/update_job.h"
#include "update/updater_download.h"

class AMSysParam;

struct UpdateSettings {
  std::string server;              // "http(s)://host[:port]"; empty: nothing is downloaded
  std::string signer_certificate;  // the pinned PEM certificate(s); empty: nothing is trusted
  ScrambleTable scramble_table = kBuiltInScrambleTable;
  std::wstring manager_path;       // the installed manager; empty: this program
  std::wstring program_folder;     // where the installed files are; empty: the registry's folder
  std::filesystem::path updater_folder;  // private (0700); empty: <runtime folder>/update
};
UpdateSettings UpdateSettingsFrom(const DeploymentSettings& deployment);

// The published description, below the update server.
inline constexpr char kDescriptionPath[] = "/vantor/v1/PeloQVLLive.sig";
inline constexpr char kInstalledDescriptionName[] = "PeloQVLLive.xml";

class AMUpdate : public UpdateCheck {
 public:
  virtual void Initialize() = 0;
  virtual int32_t GetUpdateTimeout() = 0;
  virtual int32_t DoUpdate(const std::wstring& file, const std::wstring& address) = 0;
  virtual int32_t UpdateAndRestart() = 0;
  virtual void GetUpdateInfo(const std::wstring& host, const std::wstring& path, std::wstring& text) = 0;
  virtual int32_t CompareVersion(const std::wstring& text) = 0;
  virtual int32_t StartUpdate() = 0;
  virtual void StopUpdate() = 0;
  virtual void GetMyVersionInfo(std::wstring* major, std::wstring* minor, std::wstring* version) = 0;
  virtual void GetXMLVersionInfo(const std::wstring& text, std::wstring* major, std::wstring* minor,
                                 std::wstring* version, std::wstring* mode) = 0;
};

class AMUpdateW : public AMUpdate {
 public:
  // `is_idle` answers false while an agent launch is in progress; `post_restart` hands
  // the restart to the main thread (which then calls UpdateAndRestart). Both are called
  // from the checking and the update threads, never after StopUpdate returned, and must
  // answer at once: no lock that a caller of CheckUpdate may hold.
  AMUpdateW(UpdateSettings settings, AMSysParam* params, std::function<bool()> is_idle,
            std::function<void()> post_restart);
  ~AMUpdateW() override;  // stops the update thread
  AMUpdateW(const AMUpdateW&) = delete;
  AMUpdateW& operator=(const AMUpdateW&) = delete;

  // 1 nothing to do; 2 an update runs (or another check does): ask again later; 3 a
  // newer major version is published.
  int32_t CheckUpdate() override;
  // Main thread, on the restart message: 0 when the verified updater was started and
  // the manager has to end at once; -1 when there is nothing to restart for.
  int32_t UpdateAndRestart() override;
  void StopUpdate() override;

  void Initialize() override;
  int32_t GetUpdateTimeout() override;  // seconds: 30, or 15 while an agent launch waits
  // Runs the updater this object downloaded and verified (no other file).
  int32_t DoUpdate(const std::wstring& file, const std::wstring& address) override;
  void GetUpdateInfo(const std::wstring& host, const std::wstring& path, std::wstring& text) override;
  int32_t CompareVersion(const std::wstring& text) override;
  int32_t StartUpdate() override;
  void GetMyVersionInfo(std::wstring* major, std::wstring* minor, std::wstring* version) override;
  void GetXMLVersionInfo(const std::wstring& text, std::wstring* major, std::wstring* minor, std::wstring* version,
                         std::wstring* mode) override;
  void GetXMLVersionInfoEx(const std::wstring& text, std::wstring* major, std::wstring* minor,
                           std::wstring* version, std::wstring* mode, bool check_files);

  bool RestartRequested() override { return restart_flag_.load(); }
  bool StartUpdaterForRestart() override { return UpdateAndRestart() == 0; }
  bool restart_flag() const { return restart_flag_.load(); }
  int32_t my_major() const { return my_major_; }
  int32_t my_minor() const { return my_minor_; }
  // The private folder the updater is downloaded to.
  const std::filesystem::path& updater_folder() const { return settings_.updater_folder; }

 private:
  std::wstring ManagerPath() const;
  std::wstring ManagerFileName() const;
  std::wstring DescriptionAddress() const;
  bool IsIdle();

  UpdateSettings settings_;
  AMSysParam* params_;
  std::function<bool()> is_idle_;
  std::function<void()> post_restart_;

  std::mutex lock_;  // serialises checks and the start and stop of the thread
  bool checking_ = false;
  std::shared_ptr<UpdateJob> job_;       // the update thread's run; null when none
  std::shared_ptr<UpdateJob> finished_;  // the last ended run, until the next check
  std::atomic<bool> restart_flag_{false};
  std::string published_release_;  // of the last comparison, under lock_ or the checking flag
  std::atomic<int32_t> my_major_{0}, my_minor_{0};
};
