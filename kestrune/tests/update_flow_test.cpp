// The self-update against the update server imitation: what is downloaded, verified,
// run and removed, and what a release that must not be installed changes (nothing).
#include <sys/stat.h>

#include <thread>

#include "testing/operator/config_crypto.h"
#include "update_fixture.h"

namespace {

using testsupport::imitation::Base64Encode;

// The address the updater is expected to be given, as its argument after "update=".
std::string DescriptionAddress(const testsupport::imitation::UpdateServer& server) {
  return server.base_url() + "/vantor/v1/PeloQVLLive.sig";
}

// The published manager equals the running one, so nothing has to be replaced under it: the
// updater runs at once, and no restart is asked for.
TEST_F(UpdateFixture, MinorUpdateRunsTheVerifiedUpdaterBesideTheManagerAndRemovesIt) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  EXPECT_EQ(CheckUntilDone(), kUpdateRunning);

  const std::vector<std::string> lines = ReadLines(record());
  ASSERT_EQ(lines.size(), 3u) << "the updater did not run";
  const std::filesystem::path started(lines[0]);
  // The first recorded line is the path the updater was started from, which must lie in the
  // private folder.
  EXPECT_EQ(started.parent_path(), Updater().updater_folder());
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], "update=" + DescriptionAddress(server_));
  EXPECT_FALSE(std::filesystem::exists(started)) << "the updater was left behind";
  EXPECT_EQ(FilesIn(Updater().updater_folder()), 0u);
  struct stat folder {};
  ASSERT_EQ(::stat(Updater().updater_folder().c_str(), &folder), 0);
  // The updater is checked and then run from this folder, so no other user may be able to swap the
  // file in between. The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(Updater().restart_flag());
  // With no restart pending there is nothing to start, and the caller is told so by -1.
  EXPECT_EQ(Updater().UpdateAndRestart(), -1);
}

// A release whose manager is older than the running one, without a rollback: the
// updater runs beside the manager, which stays (nothing asks for a restart).
TEST_F(UpdateFixture, AnOlderPublishedManagerWithoutRollbackIsInstalledBesideTheRunningOne) {
  // Mode 7 would permit a restart, so its absence below comes from the decision and not from the
  // mode.
  params_.Set(KRN_UPDATE_MODE, 7);
  Publish(ReleaseXml(1, 4, "", "1.0.0.4"));
  PublishStub();
  EXPECT_EQ(CheckUntilDone(), kUpdateRunning);
  const std::vector<std::string> lines = ReadLines(record());
  ASSERT_EQ(lines.size(), 3u) << "the updater did not run";
  EXPECT_EQ(lines[2], "update=" + DescriptionAddress(server_));
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(Updater().restart_flag());
}

// The stub leaves the installed description at 1.3, so the second check finds 1.4 newer again and
// repeats the whole download.
TEST_F(UpdateFixture, EachUpdaterDownloadGetsAFreshFile) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  ASSERT_EQ(CheckUntilDone(), kUpdateRunning);
  const std::string first = ReadLines(record()).at(0);
  // Without this the second read could return the first run's lines.
  std::filesystem::remove(record());
  ASSERT_EQ(CheckUntilDone(), kUpdateRunning);
  ASSERT_EQ(ReadLines(record()).size(), 3u);
  EXPECT_NE(ReadLines(record())[0], first);
}

// The updater's signature vouches for its bytes and for the release it belongs to: an
// updater of another release, replayed beside this description, is refused.
TEST_F(UpdateFixture, AnUpdaterThatFailsItsCheckIsDeletedAndNeverRun) {
  const std::string stub = Stub();
  using testsupport::imitation::SignUpdater;
  struct Case {
    const char* what;
    std::string served, signature;
  };
  // The release is compared whole: a signature for 1.40 must not pass for 1.4, although one begins
  // with the other. The last row signs the right bytes with the right certificate but names no
  // release.
  const Case cases[] = {
      {"changed after signing", stub + "echo changed\n", SignUpdater(stub, "1.4", **signer_).value_or("")},
      {"signed by a certificate that is not pinned", stub, SignUpdater(stub, "1.4", **stranger_).value_or("")},
      {"an older release's updater replayed", stub, SignUpdater(stub, "1.3", **signer_).value_or("")},
      {"another release's updater", stub, SignUpdater(stub, "1.40", **signer_).value_or("")},
      {"a signature of the digest alone", stub, testsupport::imitation::SignFileDigest(stub, **signer_).value_or("")},
  };
  for (const Case& c : cases) {
    Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
    server_.SetUpdater(c.served, c.signature);
    server_.ClearRequests();
    // The description is valid, so the check still answers that an update is running. The refusal
    // comes after the download and shows in the missing record and the empty folder.
    EXPECT_EQ(CheckUntilDone(), kUpdateRunning) << c.what;
    EXPECT_EQ(server_.RequestCount("updater"), 1u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(record())) << c.what << ": the updater ran";
    EXPECT_EQ(FilesIn(Updater().updater_folder()), 0u) << c.what << ": the updater was left behind";
  }
}

// The description offers a newer manager in mode 7, the case with the widest effect: had any of
// these been accepted, the updater would be fetched and a restart prepared.
TEST_F(UpdateFixture, ADescriptionThatDoesNotVerifyChangesNothing) {
  const std::string xml = ReleaseXml(1, 4, "", "1.0.0.6");
  params_.Set(KRN_UPDATE_MODE, 7);
  // One byte of the signed content changed inside the message.
  const std::string content = MakeParamFile(xml);
  // The signed content lies unchanged inside the message, so it can be found by search. If signing
  // failed the message is empty, the search finds nothing and the test stops there.
  std::string message = testsupport::imitation::SignMessage(content, **signer_).value_or("");
  const size_t at = message.find(content);
  ASSERT_NE(at, std::string::npos);
  // Flipping one bit in the middle of the content keeps every length, so the message still has its
  // form and the signature is what must fail.
  message[at + content.size() / 2] ^= 0x01;
  const std::string tampered = Base64Encode(message);
  struct Case {
    const char* what;
    std::string served;
  };
  // After the two signature cases, the rows take off one layer at a time: the signature, then the
  // Base64 text, then the packing.
  const Case cases[] = {
      {"changed after signing", tampered},
      {"signed by a certificate that is not pinned", Description(xml, **stranger_)},
      {"not signed", Base64Encode(MakeParamFile(xml))},
      {"the encoded file itself", MakeParamFile(xml)},
      {"the plain XML", xml},
  };
  // An updater is on offer throughout, so a count of zero requests means it was not asked for.
  PublishStub();
  for (const Case& c : cases) {
    server_.SetDescription(c.served);
    server_.ClearRequests();
    EXPECT_EQ(Updater().CheckUpdate(), kUpdateNothing) << c.what;
    EXPECT_EQ(server_.RequestCount("description"), 1u) << c.what;
    EXPECT_EQ(server_.RequestCount("updater"), 0u) << c.what;
    EXPECT_FALSE(Updater().restart_flag()) << c.what;
  }
}

TEST_F(UpdateFixture, NothingIsTrustedWithoutThePinnedCertificate) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  UpdateSettings settings = Settings();
  settings.signer_certificate = (work_.path() / "missing.pem").string();
  // An updater of its own, because the fixture's would use the pinned certificate that exists. It
  // is given no callbacks, as this update would need no restart.
  AMUpdateW updater(settings, &params_, nullptr, nullptr);
  EXPECT_EQ(updater.CheckUpdate(), kUpdateNothing);
  EXPECT_EQ(server_.RequestCount("updater"), 0u);
}

// The pinned certificate is the installation's trust anchor: a copy that another user
// could change (in a folder others can write, writable itself, or reached through a
// link) trusts nothing; the same certificate kept as the installation keeps its files
// does.
TEST_F(UpdateFixture, APinnedCertificateOthersCouldChangeTrustsNothing) {
  namespace fs = std::filesystem;
  const fs::path certificate = (*signer_)->certificate;
  // The modes are set explicitly after the copy because the process's umask would otherwise take
  // away the write bits that these cases depend on.
  const auto copy_into = [&](const fs::path& folder, fs::perms folder_mode, fs::perms file_mode) {
    fs::create_directories(folder);
    fs::copy_file(certificate, folder / "update.pem", fs::copy_options::overwrite_existing);
    fs::permissions(folder / "update.pem", file_mode);
    fs::permissions(folder, folder_mode);
    return folder / "update.pem";
  };
  // These are 0755 for a folder and 0644 for a file: others may read but not change them.
  const fs::perms kept = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  fs::create_directories(work_.path() / "linked");
  // The link's target is the well-kept copy that the last case accepts, so the refusal is due to
  // the link.
  fs::create_symlink(copy_into(work_.path() / "kept", kept, readable), work_.path() / "linked" / "update.pem");
  struct Case {
    const char* what;
    fs::path path;
    int32_t result;
  };
  const Case cases[] = {
      {"in a folder others can write", copy_into(work_.path() / "shared", fs::perms::all, readable), kUpdateNothing},
      {"in a folder its group can write", copy_into(work_.path() / "group", kept | fs::perms::group_write, readable),
       kUpdateNothing},
      {"writable by others", copy_into(work_.path() / "open", kept, readable | fs::perms::others_write), kUpdateNothing},
      {"through a link", work_.path() / "linked" / "update.pem", kUpdateNothing},
      {"a relative path", fs::relative(work_.path() / "kept" / "update.pem"), kUpdateNothing},
      {"kept as the installation's files", work_.path() / "kept" / "update.pem", kUpdateRunning},
  };
  // Each case has an updater of its own, so no earlier answer carries over. The accepted copy
  // comes last and shows that the same certificate works once its place is right.
  for (const Case& c : cases) {
    Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
    PublishStub();
    server_.ClearRequests();
    UpdateSettings settings = Settings();
    settings.signer_certificate = c.path.string();
    AMUpdateW updater(settings, &params_, nullptr, nullptr);
    EXPECT_EQ(updater.CheckUpdate(), c.result) << c.what;
    if (c.result == kUpdateRunning) {
      // The update has to end before the record is read and before this updater goes out of scope.
      EXPECT_TRUE(testsupport::WaitUntil([&] { return updater.CheckUpdate() != kUpdateRunning; }, std::chrono::seconds(60)));
      EXPECT_EQ(ReadLines(record()).size(), 3u) << c.what << ": the updater did not run";
    } else {
      EXPECT_EQ(server_.RequestCount("updater"), 0u) << c.what;
    }
  }
  // Takes back the write permission of others and of the group before the folders are cleaned up.
  fs::permissions(work_.path() / "shared", kept);
  fs::permissions(work_.path() / "group", kept);
}

// Asked twice, because the answer must stay the same: a new major is reported again and no state
// is left that would turn it into an update.
TEST_F(UpdateFixture, ANewMajorVersionIsNotInstalledAutomatically) {
  Publish(ReleaseXml(2, 0, "", "2.0.0.0"));
  PublishStub();
  EXPECT_EQ(Updater().CheckUpdate(), kUpdateNewMajor);
  EXPECT_EQ(Updater().CheckUpdate(), kUpdateNewMajor);
  EXPECT_EQ(server_.RequestCount("updater"), 0u);
}

TEST_F(UpdateFixture, NothingOlderThanTheInstalledReleaseIsInstalled) {
  struct Case {
    const char* what;
    int32_t update_mode;
    std::string xml;
  };
  // The rows stop at different points of the decision. 1.3 equals the installed minor, 0.9 fails
  // on the major before its minor counts, and the ignore row is dropped for its mode. The two rows
  // in mode 3 need a restart that the mode does not permit.
  const Case cases[] = {
      {"the installed minor again", 7, ReleaseXml(1, 3, "", "1.0.0.6")},
      {"a lower major with a higher minor", 7, ReleaseXml(0, 9, "", "0.9.0.0")},
      {"a rollback to an older manager without the self-replace bit", 3, ReleaseXml(1, 4, "rollback", "1.0.0.4")},
      {"mode ignore", 7, ReleaseXml(1, 4, "ignore", "1.0.0.6")},
      {"a newer manager without the self-replace bit", 3, ReleaseXml(1, 4, "", "1.0.0.6")},
  };
  PublishStub();
  for (const Case& c : cases) {
    params_.Set(KRN_UPDATE_MODE, c.update_mode);
    Publish(c.xml);
    EXPECT_EQ(Updater().CheckUpdate(), kUpdateNothing) << c.what;
    EXPECT_FALSE(Updater().restart_flag()) << c.what;
  }
  // The requests are not cleared between the cases, so this zero covers the whole table.
  EXPECT_EQ(server_.RequestCount("updater"), 0u);
  EXPECT_FALSE(std::filesystem::exists(record()));
}

// The running manager has to be replaced, so the work is split. The check downloads the updater
// and asks once for a restart; UpdateAndRestart, called afterwards, starts it and answers 0 to
// tell the manager to end.
TEST_F(UpdateFixture, ANewerManagerIsHandedToTheMainThreadWhichStartsTheUpdaterAndEnds) {
  params_.Set(KRN_UPDATE_MODE, 7);
  Publish(ReleaseXml(1, 4, "", "1.0.0.6"));
  PublishStub();
  EXPECT_EQ(CheckUntilDone(), kUpdateRunning);
  EXPECT_TRUE(Updater().restart_flag());
  ASSERT_EQ(restarts_.load(), 1) << "the restart was not handed over";
  EXPECT_FALSE(std::filesystem::exists(record())) << "the updater ran before the restart";

  EXPECT_EQ(Updater().UpdateAndRestart(), 0) << "the manager is not told to end";
  // Polled because the manager does not wait for this updater, which has to outlive it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(record()); }, std::chrono::seconds(30)));
  const std::vector<std::string> lines = ReadLines(record());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::filesystem::path(lines[0]).parent_path(), Updater().updater_folder());
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], "update=" + DescriptionAddress(server_));
}

// The same release as in the restart case, but the idle callback answers no. The check then
// reports nothing and fetches nothing, and the timeout of 15 sets when to ask again.
TEST_F(UpdateFixture, ANewerManagerWaitsWhileAnAgentLaunchIsInProgress) {
  params_.Set(KRN_UPDATE_MODE, 7);
  idle_ = false;
  Publish(ReleaseXml(1, 4, "", "1.0.0.6"));
  PublishStub();
  EXPECT_EQ(Updater().CheckUpdate(), kUpdateNothing);
  EXPECT_EQ(Updater().GetUpdateTimeout(), 15);
  EXPECT_EQ(server_.RequestCount("updater"), 0u);
}

// A slow description holds the first check inside its download while a second one comes from
// another thread. The second must answer at once that an update is running, without a request of
// its own.
TEST_F(UpdateFixture, ACheckWhileAnotherRunsAsksAgainLaterInsteadOfStartingASecondUpdate) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  testsupport::imitation::Fault slow;
  slow.delay = std::chrono::seconds(3);
  // Delays a single request, so later ones would be answered without waiting.
  slow.count = 1;
  server_.SetFault("description", slow);
  std::atomic<int32_t> first{0};
  std::thread timer_check([&] { first = Updater().CheckUpdate(); });
  // Once the request has arrived, the other thread has built the shared updater and is inside its
  // check. Calling Updater() here earlier could build it twice.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.Requests("description").size() == 1; },
                                     std::chrono::seconds(30)));
  EXPECT_EQ(Updater().CheckUpdate(), kUpdateRunning);
  timer_check.join();
  EXPECT_EQ(first.load(), kUpdateRunning);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Updater().CheckUpdate() != kUpdateRunning; },
                                     std::chrono::seconds(60)));
  EXPECT_EQ(server_.Requests("description").size(), 1u);
  EXPECT_EQ(server_.RequestCount("updater"), 1u);
  EXPECT_EQ(ReadLines(record()).size(), 3u);
}

// StopUpdate must end the download itself: the stall of 120 seconds is longer than any wait in
// this test. It must also leave the object usable, with no half-written file and no mark of a
// running update.
TEST_F(UpdateFixture, StopUpdateEndsAStalledDownloadAndTheNextCheckStartsAfresh) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  testsupport::imitation::Fault stalled;
  stalled.delay = std::chrono::seconds(120);
  // One stalled reply, so the check after the stop gets the updater normally.
  stalled.count = 1;
  server_.SetFault("updater", stalled);
  ASSERT_EQ(Updater().CheckUpdate(), kUpdateRunning);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return server_.Requests("updater").size() == 1; },
                                     std::chrono::seconds(30)));
  Updater().StopUpdate();
  EXPECT_EQ(FilesIn(Updater().updater_folder()), 0u);
  EXPECT_EQ(CheckUntilDone(), kUpdateRunning);
  EXPECT_EQ(ReadLines(record()).size(), 3u);
}

// The description is good in every case, so the cycle starts and fails at the updater's download.
// A redirect is refused like an error and not followed, and a reply cut short leaves no partial
// file.
TEST_F(UpdateFixture, AnUpdaterReplyThatIsNotAWholeFileEndsTheCycleWithNothingWritten) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  struct Case {
    const char* what;
    testsupport::imitation::Fault fault;
  };
  const Case cases[] = {
      {"404", {404, "missing", "text/plain"}},
      {"a redirect", {302, "", "text/plain"}},
      {"cut short", {0, "", "text/plain", std::chrono::milliseconds(0), true}},
  };
  PublishStub();
  for (const Case& c : cases) {
    // Removes the previous case's fault, so that one reply at a time is tested.
    server_.ClearFaults();
    server_.SetFault("updater", c.fault);
    EXPECT_EQ(CheckUntilDone(), kUpdateRunning) << c.what;
    EXPECT_EQ(FilesIn(Updater().updater_folder()), 0u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(record())) << c.what;
  }
}

}  // namespace
