// The self-update against the update server imitation: what is downloaded, verified,
// run and removed, and what a release that must not be installed changes (nothing).
#include <sys/stat.h>

#include <thread>

#include "testing/operator/config_crypto.h"
#include "update_fixture.h"

namespace {

using testsupport::imitation::Base64Encode;

std::string DescriptionAddress(const testsupport::imitation::UpdateServer& server) {
  return server.base_url() + "/vantor/v1/PeloQVLLive.sig";
}

TEST_F(UpdateFixture, MinorUpdateRunsTheVerifiedUpdaterBesideTheManagerAndRemovesIt) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  EXPECT_EQ(CheckUntilDone(), kUpdateRunning);

  const std::vector<std::string> lines = ReadLines(record());
  ASSERT_EQ(lines.size(), 3u) << "the updater did not run";
  const std::filesystem::path started(lines[0]);
  EXPECT_EQ(started.parent_path(), Updater().updater_folder());
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], "update=" + DescriptionAddress(server_));
  EXPECT_FALSE(std::filesystem::exists(started)) << "the updater was left behind";
  EXPECT_EQ(FilesIn(Updater().updater_folder()), 0u);
  struct stat folder {};
  ASSERT_EQ(::stat(Updater().updater_folder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(Updater().restart_flag());
  EXPECT_EQ(Updater().UpdateAndRestart(), -1);
}

TEST_F(UpdateFixture, EachUpdaterDownloadGetsAFreshFile) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  ASSERT_EQ(CheckUntilDone(), kUpdateRunning);
  const std::string first = ReadLines(record()).at(0);
  std::filesystem::remove(record());
  ASSERT_EQ(CheckUntilDone(), kUpdateRunning);
  ASSERT_EQ(ReadLines(record()).size(), 3u);
  EXPECT_NE(ReadLines(record())[0], first);
}

TEST_F(UpdateFixture, AnUpdaterThatFailsItsCheckIsDeletedAndNeverRun) {
  const std::string stub = Stub();
  struct Case {
    const char* what;
    std::string served, signed_bytes;
    const testsupport::IssuedCertificate* signer;
  };
  const Case cases[] = {
      {"changed after signing", stub + "echo changed\n", stub, &**signer_},
      {"signed by a certificate that is not pinned", stub, stub, &**stranger_},
  };
  for (const Case& c : cases) {
    Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
    PublishUpdater(c.served, c.signed_bytes, *c.signer);
    server_.ClearRequests();
    EXPECT_EQ(CheckUntilDone(), kUpdateRunning) << c.what;
    EXPECT_EQ(server_.RequestCount("updater"), 1u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(record())) << c.what << ": the updater ran";
    EXPECT_EQ(FilesIn(Updater().updater_folder()), 0u) << c.what << ": the updater was left behind";
  }
}

TEST_F(UpdateFixture, ADescriptionThatDoesNotVerifyChangesNothing) {
  const std::string xml = ReleaseXml(1, 4, "", "1.0.0.6");
  params_.Set(KRN_UPDATE_MODE, 7);
  // One byte of the signed content changed inside the message.
  const std::string content = MakeParamFile(xml);
  std::string message = testsupport::imitation::SignMessage(content, **signer_).value_or("");
  const size_t at = message.find(content);
  ASSERT_NE(at, std::string::npos);
  message[at + content.size() / 2] ^= 0x01;
  const std::string tampered = Base64Encode(message);
  struct Case {
    const char* what;
    std::string served;
  };
  const Case cases[] = {
      {"changed after signing", tampered},
      {"signed by a certificate that is not pinned", Description(xml, **stranger_)},
      {"not signed", Base64Encode(MakeParamFile(xml))},
      {"the encoded file itself", MakeParamFile(xml)},
      {"the plain XML", xml},
  };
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
  AMUpdateW updater(settings, &params_, nullptr, nullptr);
  EXPECT_EQ(updater.CheckUpdate(), kUpdateNothing);
  EXPECT_EQ(server_.RequestCount("updater"), 0u);
}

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
  const Case cases[] = {
      {"the installed minor again", 7, ReleaseXml(1, 3, "", "1.0.0.6")},
      {"a lower major with a higher minor", 7, ReleaseXml(0, 9, "", "0.9.0.0")},
      {"a rollback to an older manager", 7, ReleaseXml(1, 4, "rollback", "1.0.0.4")},
      {"an older manager without rollback", 7, ReleaseXml(1, 4, "", "1.0.0.4")},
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
  EXPECT_EQ(server_.RequestCount("updater"), 0u);
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(UpdateFixture, ANewerManagerIsHandedToTheMainThreadWhichStartsTheUpdaterAndEnds) {
  params_.Set(KRN_UPDATE_MODE, 7);
  Publish(ReleaseXml(1, 4, "", "1.0.0.6"));
  PublishStub();
  EXPECT_EQ(CheckUntilDone(), kUpdateRunning);
  EXPECT_TRUE(Updater().restart_flag());
  ASSERT_EQ(restarts_.load(), 1) << "the restart was not handed over";
  EXPECT_FALSE(std::filesystem::exists(record())) << "the updater ran before the restart";

  EXPECT_EQ(Updater().UpdateAndRestart(), 0) << "the manager is not told to end";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(record()); }, std::chrono::seconds(30)));
  const std::vector<std::string> lines = ReadLines(record());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::filesystem::path(lines[0]).parent_path(), Updater().updater_folder());
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[2], "update=" + DescriptionAddress(server_));
}

TEST_F(UpdateFixture, ANewerManagerWaitsWhileAnAgentLaunchIsInProgress) {
  params_.Set(KRN_UPDATE_MODE, 7);
  idle_ = false;
  Publish(ReleaseXml(1, 4, "", "1.0.0.6"));
  PublishStub();
  EXPECT_EQ(Updater().CheckUpdate(), kUpdateNothing);
  EXPECT_EQ(Updater().GetUpdateTimeout(), 15);
  EXPECT_EQ(server_.RequestCount("updater"), 0u);
}

TEST_F(UpdateFixture, ACheckWhileAnotherRunsAsksAgainLaterInsteadOfStartingASecondUpdate) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  testsupport::imitation::Fault slow;
  slow.delay = std::chrono::seconds(3);
  slow.count = 1;
  server_.SetFault("description", slow);
  std::atomic<int32_t> first{0};
  std::thread timer_check([&] { first = Updater().CheckUpdate(); });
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

TEST_F(UpdateFixture, StopUpdateEndsAStalledDownloadAndTheNextCheckStartsAfresh) {
  Publish(ReleaseXml(1, 4, "", "1.0.0.5"));
  PublishStub();
  testsupport::imitation::Fault stalled;
  stalled.delay = std::chrono::seconds(120);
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
    server_.ClearFaults();
    server_.SetFault("updater", c.fault);
    EXPECT_EQ(CheckUntilDone(), kUpdateRunning) << c.what;
    EXPECT_EQ(FilesIn(Updater().updater_folder()), 0u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(record())) << c.what;
  }
}

}  // namespace
