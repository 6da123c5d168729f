/*
 * Keeps an installation current: a check fetches the signed release description, compares its
 * numbers with the installed ones and, when an update is due, starts a detached thread that
 * downloads the updater. CheckUpdate is meant to be called repeatedly, since it starts the work,
 * polls it, ends it when it takes too long and collects it. lock_ guards the current and the last
 * run, while checking_ reserves the unlocked stretch in which the network is used. An ended run is
 * kept until the next check, so that UpdateAndRestart can still find the downloaded file.
 */
#include "update/am_update.h"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "host/host_utilities.h"
#include "host/kr_log.h"
#include "net/bounded_get.h"
#include "param/sys_param.h"
#include "platform/clock.h"
#include "platform/user_dirs.h"
#include "update/update_job.h"
#include "update/update_signature.h"
#include "update/updater_download.h"
#include "update/updater_run.h"
#include "wex/settings_file.h"
#include "wex/strings.h"

namespace {

constexpr size_t kMaxDescriptionBytes = 512 * 1024;  // Base64 of a parameter-sized file
constexpr size_t kMaxInstalledDescriptionBytes = 256 * 1024;

std::string Narrow(const std::wstring& text) { return wex::WideToUtf8(text); }
std::wstring Widen(const std::string& text) { return wex::Utf8ToWide(text); }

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
  // An empty runtime directory leaves the folder empty instead of turning it into the relative
  // path "update".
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

// Without a callback the launcher counts as idle, which gives the longer timeout and does not hold
// back a restart.
bool AMUpdateW::IsIdle() { return !is_idle_ || is_idle_(); }

// Forgets the outcome of the previous run. CheckUpdate calls it with lock_ held, because finished_
// is not atomic. Afterwards UpdateAndRestart answers -1 until a new comparison asks for a restart.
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
    // The flag is set before the lock is dropped and cleared after it is taken again, so a second
    // caller finds the check in progress during the slow download instead of starting its own.
    checking_ = true;
    lock.unlock();
    std::wstring text;
    GetUpdateInfo(Widen(settings_.server), Widen(kDescriptionPath), text);
    // GetUpdateInfo reports a failure as empty text, so an unreachable server or a refused
    // signature ends the check with nothing to do, and the next call tries afresh.
    result = text.empty() ? kUpdateNothing : CompareVersion(text);
    lock.lock();
    checking_ = false;
    // The thread is started under the lock. If it cannot be created job_ stays null, and the
    // caller is not told to wait for a run that does not exist.
    if (result == kUpdateRunning && StartUpdate() != 0) result = kUpdateNothing;
  } else if (!job_->Ended()) {
    KRLOGA(3, "still updating...");
    const uint64_t now = platform::TickCount64();
    if (job_->verifying.load()) job_->start_tick = now;  // checking the signature does not count
    const uint64_t start = job_->start_tick.load();
    const uint64_t limit = static_cast<uint64_t>(GetUpdateTimeout()) * 1000;
    // With the idle limit of 30 seconds, a run started at tick 100000 is still waited for at
    // 130000 and stopped at 130001. A launch in progress lowers the limit to 15 seconds, even for
    // a run already under way.
    if (start != 0 && now - start > limit) {
      KRLOGA(1, "error:too long time for updating(%d)", static_cast<int>(now - start));
      StopUpdateJob(*job_);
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
  if (!BoundedGet(Narrow(host)).Fetch(Narrow(path), {kMaxDescriptionBytes, kSmallFetchLimitMs}, body, code)) {
    KRLOGA(1, "error[0x%08X]:get update info", static_cast<unsigned>(code));
    return;
  }
  if (body.empty()) return;
  // Every description must be signed, whatever its path says.
  const std::optional<std::string> pinned = ReadPinnedCertificates(settings_.signer_certificate);
  // The signature is opened before the decoding, so only content signed under a pinned certificate
  // reaches the decoder and, later, the XML parser. If the certificates cannot be read, the
  // description is refused as well.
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
  // The mode is compared exactly: "Ignore" with a capital letter has no effect.
  facts.ignore = mode == L"ignore";
  facts.rollback = mode == L"rollback";
  facts.manager_order = CompareVersionText(my_version.c_str(), xml_version.c_str(), L".");
  // A restart needs the parameters, the bit of value 4 in KRN_UPDATE_MODE and no launch in
  // progress. Otherwise an update that replaces the manager is left for a later check.
  facts.may_restart = params_ && (params_->Get(KRN_UPDATE_MODE) & 4) != 0 && IsIdle();
  KRLOG(3, L"ver[%ls]:my(%d.%d)/xml(%d.%d),v(%ls/%ls)", mode.c_str(), facts.my_major, facts.my_minor, facts.xml_major,
        facts.xml_minor, my_version.c_str(), xml_version.c_str());
  // Rebuilt from the parsed numbers, so "05" and "7" give "5.7". StartUpdate hands it to the run
  // as the release being installed.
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

// The major number and the version come from the manager's own file, the minor from the
// description installed beside it. If the file's version cannot be read, major and version keep
// what they held. The minor is cleared first, so a failure there leaves it empty; CompareVersion
// reads that as 0, and a published minor of 1 or more under the same major counts as newer.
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
  // Going through unsigned char widens bytes above 127 to 128 to 255 instead of negative values.
  // The last argument asks for the check of the installed files.
  GetXMLVersionInfoEx(std::wstring(begin, begin + bytes.size()), nullptr, minor, nullptr, nullptr, true);
}

void AMUpdateW::GetXMLVersionInfo(const std::wstring& text, std::wstring* major, std::wstring* minor,
                                  std::wstring* version, std::wstring* mode) {
  GetXMLVersionInfoEx(text, major, minor, version, mode, false);
}

// Null outputs are skipped, and a text that does not parse leaves the outputs as they were.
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
    // The manager's own folder is the last resort. Without a slash rfind gives npos, adding 1
    // wraps to 0 and the folder stays empty, so the files below all count as missing.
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
      // One missing file is enough to void the minor: an installed 5.7 then compares as 5.0, which
      // makes a published 5.7 due again. The loop goes on so that the other missing files are
      // logged too.
      if (minor) minor->clear();
    }
  }
}

// CheckUpdate calls this with lock_ held. The record is filled completely before the thread
// starts, because the thread reads these fields without a lock.
int32_t AMUpdateW::StartUpdate() {
  auto job = std::make_shared<UpdateJob>();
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
    // The thread gets its own shared pointer, so the record stays valid even when the owner has
    // dropped it.
    std::thread(RunUpdateJob, job).detach();
  } catch (const std::system_error& error) {
    KRLOGA(1, "error[%d]: create thread", error.code().value());
    return -1;
  }
  // Stored only once the thread exists; a record without a thread would not end and would hold up
  // checks until the timeout.
  job_ = std::move(job);
  return 0;
}

// Keeps lock_ while it waits for the thread, so a concurrent CheckUpdate can be held up for about
// a second. The last ended run is left alone.
void AMUpdateW::StopUpdate() {
  std::lock_guard lock(lock_);
  if (!job_) return;
  StopUpdateJob(*job_);
  job_.reset();
}

int32_t AMUpdateW::DoUpdate(const std::wstring& file, const std::wstring& address) {
  // The run and the wait for the updater hold no lock: checks answer meanwhile.
  std::shared_ptr<UpdateJob> job;
  {
    std::lock_guard lock(lock_);
    // Prefers the run in progress, since the restart is posted before that run marks its end. The
    // copied pointer keeps the record alive if a check drops it meanwhile.
    job = job_ ? job_ : finished_;
  }
  if (!job) return -1;
  return RunUpdater(*job, file, address, restart_flag_.load());
}

int32_t AMUpdateW::UpdateAndRestart() {
  std::shared_ptr<UpdateJob> job;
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
  // Empty until an updater of this run has passed its signature check.
  if (file.empty()) return -1;
  return DoUpdate(file, DescriptionAddress());
}
