#include "update/am_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "host/host_utilities.h"
#include "host/kr_log.h"
#include "net/bounded_get.h"
#include "param/sys_param.h"
#include "platform/clock.h"
#include "platform/process_launch.h"
#include "platform/user_dirs.h"
#include "update/update_signature.h"
#include "wex/settings_file.h"
#include "wex/strings.h"

namespace {

constexpr size_t kMaxDescriptionBytes = 512 * 1024;  // Base64 of a parameter-sized file
constexpr size_t kMaxInstalledDescriptionBytes = 256 * 1024;
constexpr size_t kMaxUpdaterSignatureBytes = 64 * 1024;
constexpr uint64_t kMaxUpdaterBytes = 64ull * 1024 * 1024;
constexpr uint64_t kDescriptionLimitMs = 5000;
constexpr uint64_t kUpdaterDownloadLimitMs = 30000;
constexpr uint64_t kStopWaitMs = 1000;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 258;

std::string Narrow(const std::wstring& text) { return wex::WideToUtf8(text); }
std::wstring Widen(const std::string& text) { return wex::Utf8ToWide(text); }

// The private folder: made 0700 when missing; refused unless it is a folder (no link)
// of this user that nobody else may enter.
bool PreparePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty() || !platform::MakePrivateDirs(folder)) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  return (info.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

// A file of a fresh name in `folder`, created exclusively and writable by this user
// only; -1 with errno when it cannot be made.
int CreateUpdaterFile(const std::filesystem::path& folder, std::string& path) {
  std::string name = (folder / "Halvupdate-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fchmod(fd, 0700) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = error;
    return -1;
  }
  path = name;
  return fd;
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(fd, data, length);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

// What the update thread shares with its owner. The thread never touches the owner:
// a thread that does not stop in time is left to end on its own with this record.
struct AMUpdateW::Job {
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
  bool IsIdle() {
    std::lock_guard guard(mutex);
    return calls_closed || !is_idle || is_idle();
  }
  void PostRestart() {
    std::lock_guard guard(mutex);
    if (!calls_closed && post_restart) post_restart();
  }
  bool Ended() {
    std::lock_guard guard(mutex);
    return ended;
  }
};

namespace {

using Job = AMUpdateW::Job;

int32_t UpdateTimeoutOf(bool idle) { return idle ? 30 : 15; }

// Downloads the updater into a new file of the private folder: its path, or empty.
// The reply must be a 200 with a length; the file is made only once that holds.
std::string DownloadUpdater(Job& job, const std::string& address) {
  BoundedGet get(job.server);
  {
    std::lock_guard guard(job.mutex);
    job.download = &get;
  }
  std::string path;
  int fd = -1;
  uint64_t length = 0, received = 0;
  bool failed = false, stopped = false;
  int code = 0;
  const bool answered = get.Stream(
      job.updater_path, {kMaxUpdaterBytes, kUpdaterDownloadLimitMs},
      [&](int status, uint64_t content_length) {
        length = content_length;
        if (length == 0) {
          KRLOGA(1, "error:zero length");
        } else if (status != 200) {
          KRLOGA(1, "error:invalid status code(%d)", status);
        } else if (length > kMaxUpdaterBytes) {
          KRLOGA(1, "error:too large(%llu)", static_cast<unsigned long long>(length));
        } else if ((fd = CreateUpdaterFile(job.folder, path)) < 0) {
          KRLOGA(1, "error[%d]:create file", errno);
        } else {
          return true;
        }
        failed = true;
        return false;
      },
      [&](const char* data, size_t size) {
        if (job.stop.load()) {
          KRLOGA(3, "stop:i got it");
          stopped = true;
          return false;
        }
        if (received + size > length) {
          KRLOGA(1, "error:read file(%s)", path.c_str());
          failed = true;
          return false;
        }
        if (!WriteAll(fd, data, size)) {
          KRLOGA(1, "error[%d]:write file(%s,%zu)", errno, path.c_str(), size);
          failed = true;
          return false;
        }
        received += size;
        return true;
      },
      code);
  {
    std::lock_guard guard(job.mutex);
    job.download = nullptr;
  }
  if (fd >= 0) ::close(fd);
  // Past the time limit the body is refused as a read that failed.
  if (code == kGetRefused && !failed && !stopped) {
    KRLOGA(1, "error:read file(%s)", path.c_str());
    failed = true;
  }
  const bool whole = answered && !failed && !stopped && received == length;
  if (!whole) {
    if (!failed && !stopped) {
      if (job.stop.load()) KRLOGA(3, "stop:i got it");
      else KRLOGA(1, "error[%d]:open url(%s)", code < 0 ? kGetTransportError - code : 0, address.c_str());
    }
    if (!path.empty()) ::unlink(path.c_str());
    return {};
  }
  return path;
}

// The signed digest of the updater when its signature file verifies with the pinned
// certificates and names the release being installed; else a non-zero result.
int32_t VerifyUpdater(Job& job, const std::string& path, std::string& digest) {
  std::string signature;
  int code = 0;
  if (!BoundedGet(job.server).Fetch(job.updater_path + kUpdaterSignatureSuffix,
                                    {kMaxUpdaterSignatureBytes, kDescriptionLimitMs}, signature, code)) {
    return 1;  // no signature
  }
  const std::optional<std::string> pinned = ReadPinnedCertificates(job.signer_certificate);
  if (!pinned) return 2;
  const std::optional<UpdaterVouch> vouch = OpenUpdaterSignature(signature, *pinned);
  if (!vouch) return 3;
  // An updater of another release (an older one replayed on the way) is not this one.
  if (vouch->release != job.release) return 5;
  const std::optional<std::string> actual = Sha256OfFile(path);
  if (!actual || *actual != vouch->digest) return 4;
  digest = vouch->digest;
  return 0;
}

// Runs the verified updater with "update=" and the description's address. Beside the
// running manager it is waited for (up to the update time limit, or until the run is
// stopped) and removed; for a restart it is left running for the manager's end.
int32_t RunUpdater(Job& job, const std::wstring& file, const std::wstring& address, bool restart) {
  const std::string path = Narrow(file);
  std::string digest;
  {
    std::lock_guard guard(job.mutex);
    if (file.empty() || file != job.downloaded) return -1;
    digest = job.digest;
  }
  // Checked again right before it runs: nothing may have changed it since.
  const std::optional<std::string> actual = Sha256OfFile(path);
  if (!actual || *actual != digest) {
    KRLOGA(1, "error[%d]:corrupted file(%s)", 4, path.c_str());
    ::unlink(path.c_str());
    return -1;
  }
  int error = 0;
  std::unique_ptr<platform::LaunchedProcess> updater;
  // A file just closed for writing may briefly be held open by a child another thread
  // is starting; exec then fails with ETXTBSY.
  for (int attempt = 0; attempt < 50; ++attempt) {
    updater = platform::LaunchedProcess::Spawn(path, {"update=" + Narrow(address)}, &error);
    if (updater || error != ETXTBSY) break;
    platform::SleepMilliseconds(20);
  }
  if (!updater) {
    KRLOGA(1, "error[%d]:execute(%s)", error, path.c_str());
    return -1;
  }
  if (restart) {
    KRLOGA(3, "update and restart");
    return 0;
  }
  const uint64_t limit = static_cast<uint64_t>(UpdateTimeoutOf(job.IsIdle())) * 1000;
  const uint64_t start = platform::TickCount64();
  uint32_t wait_result = kWaitTimeout;
  for (;;) {
    const uint64_t elapsed = platform::TickCount64() - start;
    if (elapsed >= limit || job.stop.load()) break;
    if (updater->Wait(std::chrono::milliseconds(std::min<uint64_t>(100, limit - elapsed)))) {
      wait_result = kWaitObject0;
      break;
    }
  }
  KRLOGA(3, "wait for %s(%u)", path.c_str(), wait_result);
  const int removed = ::unlink(path.c_str()) == 0 ? 1 : 0;
  KRLOGA(3, "delete %s(%d,%d)", path.c_str(), removed, removed ? 0 : errno);
  return 0;
}

void RunUpdateJob(std::shared_ptr<Job> job) {
  KRLOGA(3, "start");
  const std::string address = job->server + job->updater_path;
  std::string path;
  if (!PreparePrivateFolder(job->folder)) {
    KRLOGA(1, "error[%d]:create file", errno);
  } else {
    path = DownloadUpdater(*job, address);
  }
  if (!path.empty()) {
    job->verifying = true;
    std::string digest;
    const int32_t verified = VerifyUpdater(*job, path, digest);
    job->verifying = false;
    if (verified != 0) {
      KRLOGA(1, "error[%d]:corrupted file(%s)", verified, path.c_str());
      ::unlink(path.c_str());
    } else {
      {
        std::lock_guard guard(job->mutex);
        job->downloaded = Widen(path);
        job->digest = digest;
      }
      if (job->restart) job->PostRestart();
      else RunUpdater(*job, Widen(path), job->description_address, false);
    }
  }
  KRLOGA(3, "end");
  std::lock_guard guard(job->mutex);
  job->ended = true;
  job->changed.notify_all();
}

}  // namespace

UpdateSettings UpdateSettingsFrom(const DeploymentSettings& deployment) {
  UpdateSettings settings;
  settings.server = deployment.update_server;
  settings.signer_certificate = deployment.update_signer_certificate;
  settings.scramble_table = deployment.scramble_table;
  return settings;
}

AMUpdateW::AMUpdateW(UpdateSettings settings, AMSysParam* params, std::function<bool()> is_idle,
                     std::function<void()> post_restart)
    : settings_(std::move(settings)),
      params_(params),
      is_idle_(std::move(is_idle)),
      post_restart_(std::move(post_restart)) {
  if (settings_.updater_folder.empty()) {
    const std::filesystem::path runtime = platform::RuntimeDir();
    if (!runtime.empty()) settings_.updater_folder = runtime / "update";
  }
}

AMUpdateW::~AMUpdateW() { StopUpdate(); }

std::wstring AMUpdateW::ManagerPath() const {
  return settings_.manager_path.empty() ? GetModulePath() : settings_.manager_path;
}

std::wstring AMUpdateW::ManagerFileName() const {
  const std::wstring path = ManagerPath();
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring AMUpdateW::DescriptionAddress() const { return Widen(settings_.server) + Widen(kDescriptionPath); }

bool AMUpdateW::IsIdle() { return !is_idle_ || is_idle_(); }

void AMUpdateW::Initialize() {
  restart_flag_ = false;
  finished_.reset();
}

int32_t AMUpdateW::GetUpdateTimeout() { return UpdateTimeoutOf(IsIdle()); }

int32_t AMUpdateW::CheckUpdate() {
  KRLOGA(3, "start");
  std::unique_lock lock(lock_);
  int32_t result = kUpdateNothing;
  if (checking_) {
    // Another thread is checking: its caller learns the outcome, this one asks again.
    KRLOGA(3, "still updating...");
    result = kUpdateRunning;
  } else if (!job_) {
    Initialize();
    checking_ = true;
    lock.unlock();
    std::wstring text;
    GetUpdateInfo(Widen(settings_.server), Widen(kDescriptionPath), text);
    result = text.empty() ? kUpdateNothing : CompareVersion(text);
    lock.lock();
    checking_ = false;
    if (result == kUpdateRunning && StartUpdate() != 0) result = kUpdateNothing;
  } else if (!job_->Ended()) {
    KRLOGA(3, "still updating...");
    const uint64_t now = platform::TickCount64();
    if (job_->verifying.load()) job_->start_tick = now;  // checking the signature does not count
    const uint64_t start = job_->start_tick.load();
    const uint64_t limit = static_cast<uint64_t>(GetUpdateTimeout()) * 1000;
    if (start != 0 && now - start > limit) {
      KRLOGA(1, "error:too long time for updating(%d)", static_cast<int>(now - start));
      StopJob(job_);
      job_.reset();
      Initialize();
      result = kUpdateNothing;
    } else {
      result = kUpdateRunning;
    }
  } else {
    KRLOGA(3, "update done(0x%08X)", kWaitObject0);
    finished_ = std::move(job_);  // its updater may still be wanted for the restart
    result = kUpdateNothing;
  }
  KRLOGA(3, "end[%d]", result);
  return result;
}

void AMUpdateW::GetUpdateInfo(const std::wstring& host, const std::wstring& path, std::wstring& text) {
  text.clear();
  if (host.empty()) {
    KRLOGA(1, "error:no update server");
    return;
  }
  std::string body;
  int code = 0;
  if (!BoundedGet(Narrow(host)).Fetch(Narrow(path), {kMaxDescriptionBytes, kDescriptionLimitMs}, body, code)) {
    KRLOGA(1, "error[0x%08X]:get update info", static_cast<unsigned>(code));
    return;
  }
  if (body.empty()) return;
  // Every description must be signed, whatever its path says.
  const std::optional<std::string> pinned = ReadPinnedCertificates(settings_.signer_certificate);
  const std::optional<std::string> content = pinned ? OpenSignedDescription(body, *pinned) : std::nullopt;
  if (!content) {
    KRLOGA(1, "error:verify update info");
    return;
  }
  const std::optional<std::wstring> decoded = DecodeDescription(*content, settings_.scramble_table);
  if (!decoded) {
    KRLOGA(1, "error:decode update info");
    return;
  }
  text = *decoded;
}

int32_t AMUpdateW::CompareVersion(const std::wstring& text) {
  std::wstring xml_major, xml_minor, xml_version, mode;
  GetXMLVersionInfo(text, &xml_major, &xml_minor, &xml_version, &mode);
  std::wstring my_major, my_minor, my_version;
  GetMyVersionInfo(&my_major, &my_minor, &my_version);
  VersionFacts facts;
  facts.my_major = DescriptionNumber(my_major);
  facts.my_minor = DescriptionNumber(my_minor);
  facts.xml_major = DescriptionNumber(xml_major);
  facts.xml_minor = DescriptionNumber(xml_minor);
  facts.ignore = mode == L"ignore";
  facts.rollback = mode == L"rollback";
  facts.manager_order = CompareVersionText(my_version.c_str(), xml_version.c_str(), L".");
  facts.may_restart = params_ && (params_->Get(KRN_UPDATE_MODE) & 4) != 0 && IsIdle();
  KRLOG(3, L"ver[%ls]:my(%d.%d)/xml(%d.%d),v(%ls/%ls)", mode.c_str(), facts.my_major, facts.my_minor, facts.xml_major,
        facts.xml_minor, my_version.c_str(), xml_version.c_str());
  published_release_ = std::to_string(facts.xml_major) + "." + std::to_string(facts.xml_minor);
  const UpdateVerdict verdict = DecideUpdate(facts);
  if (verdict.restart) {
    KRLOGA(3, "need restart");
    restart_flag_ = true;
  }
  my_major_ = facts.my_major;
  my_minor_ = facts.my_minor;
  return verdict.result;
}

void AMUpdateW::GetMyVersionInfo(std::wstring* major, std::wstring* minor, std::wstring* version) {
  const std::wstring manager = ManagerPath();
  std::wstring file_version, file_major;
  if (GetFileVersionText(manager, file_version, &file_major) == 0) {
    if (major) *major = file_major;
    if (version) *version = file_version;
  }
  if (!minor) return;
  minor->clear();
  const size_t slash = manager.rfind(L'/');
  const std::string path = Narrow(manager.substr(0, slash == std::wstring::npos ? 0 : slash + 1)) +
                           kInstalledDescriptionName;
  // The installation's own file, never reached through a link.
  const wex::SettingsFile read =
      wex::ReadSettingsFile(path, kMaxInstalledDescriptionBytes, wex::SettingsFileLinks::kRefuse);
  if (read.status != wex::SettingsFileStatus::kRead) {
    KRLOGA(1, read.opened ? "error[0x%08X]:read file(%s)" : "error[0x%08X]:open file(%s)",
           0x80070000u | static_cast<unsigned>(read.error), path.c_str());
    return;
  }
  const std::string& bytes = read.text;
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  GetXMLVersionInfoEx(std::wstring(begin, begin + bytes.size()), nullptr, minor, nullptr, nullptr, true);
}

void AMUpdateW::GetXMLVersionInfo(const std::wstring& text, std::wstring* major, std::wstring* minor,
                                  std::wstring* version, std::wstring* mode) {
  GetXMLVersionInfoEx(text, major, minor, version, mode, false);
}

void AMUpdateW::GetXMLVersionInfoEx(const std::wstring& text, std::wstring* major, std::wstring* minor,
                                    std::wstring* version, std::wstring* mode, bool check_files) {
  const std::optional<Description> description = ParseDescription(text);
  if (!description) return;
  if (major) *major = description->major;
  if (minor) *minor = description->minor;
  if (mode) *mode = description->mode;
  if (version) *version = FileVersionOf(*description, ManagerFileName());
  if (!check_files) return;
  std::wstring folder = settings_.program_folder.empty() ? GetProgramFolder() : settings_.program_folder;
  if (folder.empty()) {
    const std::wstring manager = ManagerPath();
    folder = manager.substr(0, manager.rfind(L'/') + 1);
  }
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  for (const DescriptionFile& file : description->files) {
    const std::wstring path = folder + file.name;
    KRLOG(3, L"check file(%ls)", path.c_str());
    // Only names inside the program folder count as installed files.
    struct stat info {};
    const bool plain_name = !file.name.empty() && file.name.find(L'/') == std::wstring::npos && file.name != L"." &&
                            file.name != L"..";
    if (!plain_name || folder.empty() || ::stat(Narrow(path).c_str(), &info) != 0) {
      KRLOG(1, L"error:no file(%ls)", path.c_str());
      if (minor) minor->clear();
    }
  }
}

int32_t AMUpdateW::StartUpdate() {
  auto job = std::make_shared<Job>();
  job->server = settings_.server;
  job->updater_path = kUpdaterPath;
  job->description_address = DescriptionAddress();
  job->folder = settings_.updater_folder;
  job->signer_certificate = settings_.signer_certificate;
  job->restart = restart_flag_.load();
  job->release = published_release_;
  job->is_idle = is_idle_;
  job->post_restart = post_restart_;
  job->start_tick = platform::TickCount64();
  try {
    std::thread(RunUpdateJob, job).detach();
  } catch (const std::system_error& error) {
    KRLOGA(1, "error[%d]: create thread", error.code().value());
    return -1;
  }
  job_ = std::move(job);
  return 0;
}

void AMUpdateW::StopJob(const std::shared_ptr<Job>& job) {
  job->stop = true;
  std::unique_lock guard(job->mutex);
  job->calls_closed = true;
  if (job->download) job->download->Stop();
  if (!job->changed.wait_for(guard, std::chrono::milliseconds(kStopWaitMs), [&] { return job->ended; })) {
    // It ends at its next step on its own, with its own record; nothing of ours is used.
    KRLOGA(1, "time out");
  }
}

void AMUpdateW::StopUpdate() {
  std::lock_guard lock(lock_);
  if (!job_) return;
  StopJob(job_);
  job_.reset();
}

int32_t AMUpdateW::DoUpdate(const std::wstring& file, const std::wstring& address) {
  // The run and the wait for the updater hold no lock: checks answer meanwhile.
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(lock_);
    job = job_ ? job_ : finished_;
  }
  if (!job) return -1;
  return RunUpdater(*job, file, address, restart_flag_.load());
}

int32_t AMUpdateW::UpdateAndRestart() {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(lock_);
    job = job_ ? job_ : finished_;
  }
  if (!restart_flag_.load() || !job) return -1;
  std::wstring file;
  {
    std::lock_guard guard(job->mutex);
    file = job->downloaded;
  }
  if (file.empty()) return -1;
  return DoUpdate(file, DescriptionAddress());
}
