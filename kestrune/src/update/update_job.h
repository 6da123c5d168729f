// One run of the update thread: the updater is downloaded and its signature checked, then
// it is run beside the manager or the restart is handed to the main thread. The record is
// shared by the thread and its owner (AMUpdateW); the thread never touches the owner, so
// a thread that does not stop in time is left to end on its own with this record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class BoundedGet;

struct UpdateJob {
  std::string server;
  std::string updater_path;
  std::wstring description_address;
  std::filesystem::path folder;
  std::string signer_certificate;
  std::string release;  // "<major>.<minor>" of the description being installed
  bool restart = false;

  std::atomic<bool> stop{false};
  std::atomic<bool> verifying{false};
  std::atomic<uint64_t> start_tick{0};

  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  bool calls_closed = false;           // the owner's callbacks may no longer be called
  BoundedGet* download = nullptr;      // the running download, for a prompt stop
  std::wstring downloaded;             // the verified updater
  std::string digest;                  // its signed SHA-256

  std::function<bool()> is_idle;
  std::function<void()> post_restart;

  // The owner's callbacks, unless the owner has stopped this run.
  bool IsIdle();
  void PostRestart();
  bool Ended();
};

// The thread's body: download, check, then run or post the restart; marks the end.
void RunUpdateJob(std::shared_ptr<UpdateJob> job);
// Asks the run to stop, closes the owner's callbacks to it and waits a little for its end.
void StopUpdateJob(UpdateJob& job);
