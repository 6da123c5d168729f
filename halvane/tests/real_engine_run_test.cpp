// The whole chain as a player meets it: the real halvane program with the real engine,
// fed by the QVL server imitation serving real H.264 + AAC. "/create" answers the
// playlist address, "/isstart" turns true after two fragments, ffprobe reads h264 + aac
// at the HLS and the DASH address, and `ffmpeg -t 20 -c copy` of each address gives
// about 20 s with increasing decode times and audio and video starting within 100 ms.
// VLC's own DASH reader follows the live manifest for longer than its first window.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <sstream>

#include "media_fixture.h"
#include "qvl_imitation.h"
#include "streamer_process.h"

namespace {

using namespace std::chrono_literals;
using halvane_test::QvlImitationProcess;
using halvane_test::StreamerFolder;

struct Packet {
  std::string type;
  double dts = 0;
  double pts = 0;
};

std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream parts(line);
  for (std::string part; std::getline(parts, part, '|');) {
    size_t eq = part.find('=');
    if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
  }
  return fields;
}

std::vector<std::map<std::string, std::string>> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) rows.push_back(Fields(line.substr(prefix.size())));
  }
  return rows;
}

// Codec names of a file's or an address's streams in index order, joined by ','
// (ffprobe lists a stream again under each program that holds it).
std::string Codecs(const std::string& input, const std::filesystem::path& dir) {
  auto text = halvane::fixture::RunTool(
      {"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_name", "-of", "compact=p=1", input}, dir);
  std::map<int, std::string> streams;
  for (auto& row : Lines(text.value_or(""), "stream|")) streams[std::atoi(row["index"].c_str())] = row["codec_name"];
  std::string codecs;
  for (auto& [index, codec] : streams) codecs += (codecs.empty() ? "" : ",") + codec;
  return codecs;
}

class RealEngineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imitation_.WaitReady()) << imitation_.Output();
    folder_.emplace("halvane-real-engine", std::vector<std::string>{"http://127.0.0.2:8123"}, 40,
                    std::vector<std::string>{imitation_.address()});
    program_ = folder_->Start(halvane_test::StreamerProgram(), "loglevel=3");
    ASSERT_TRUE(program_);
    window_ = folder_->WaitForWindow();
    ASSERT_TRUE(window_) << folder_->Output();
    keep_alive_.emplace(*window_);
  }
  void TearDown() override {
    keep_alive_.reset();
    if (program_) {
      program_->Kill(SIGTERM);
      EXPECT_EQ(program_->Wait(60s), 0) << folder_->Output();
      EXPECT_TRUE(halvane_test::InOrder(folder_->Output(), {"termination signal", "engine feed stopped", "closed"}))
          << folder_->Output();
      // Ending the program released its channel.
      EXPECT_TRUE(imitation_.WaitForLine("viewer stop 1", 60s)) << imitation_.Output();
    }
  }

  std::string Get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", folder_->player_port());
    client.set_read_timeout(10s);
    auto answer = client.Get(path, headers);
    return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
  }
  std::string Address(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(folder_->player_port()) + "/2001/" + file;
  }

  QvlImitationProcess imitation_;
  std::optional<StreamerFolder> folder_;
  std::optional<testsupport::ChildProcess> program_;
  std::optional<platform::WindowHandle> window_;
  std::optional<halvane_test::KeepAlivePump> keep_alive_;
};

TEST_F(RealEngineRun, FfprobeAndFfmpegReadTheLiveProgram) {
  const std::string query = "&prgmid=2001&pprgmid=2001&rprgmid=2001&ip=" + imitation_.address();
  const httplib::Headers page = {{"Referer", "http://127.0.0.2:8123/live.html"}};
  EXPECT_EQ(Get("/create?protocol=hls" + query, page), "200 " + Address("index.m3u8") + "\n");
  EXPECT_EQ(Get("/create?protocol=dash" + query, page), "200 " + Address("index.mpd") + "\n");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Get("/isstart?pprgmid=2001") == "200 true\n"; }, 120s, 100ms))
      << folder_->Output() << folder_->ProgramLog();
  std::string playlist = Get("/2001/index.m3u8");
  EXPECT_NE(playlist.find("#EXT-X-MAP:URI=\"init_0.mp4\""), std::string::npos) << playlist;
  EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:2"), std::string::npos) << playlist;

  const std::filesystem::path dir = folder_->path();
  EXPECT_EQ(Codecs(Address("index.m3u8"), dir), "h264,aac");
  EXPECT_EQ(Codecs(Address("index.mpd"), dir), "h264,aac");

  // A copy takes about the program's real time; both run at once.
  struct Copy {
    std::string name;
    std::filesystem::path file;
    std::optional<testsupport::ChildProcess> process;
  };
  std::vector<Copy> copies;
  for (const char* name : {"index.m3u8", "index.mpd"}) {
    Copy copy{name, dir / (std::string(name) + ".mp4"), {}};
    copy.process = testsupport::ChildProcess::Start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                                     "-i", Address(name), "-t", "20", "-c", "copy",
                                                     copy.file.string()},
                                                    {}, dir / (std::string(name) + ".log"), dir);
    ASSERT_TRUE(copy.process);
    copies.push_back(std::move(copy));
  }
  for (Copy& copy : copies) {
    SCOPED_TRACE(copy.name);
    EXPECT_EQ(copy.process->Wait(300s), 0) << halvane_test::ReadText(dir / (copy.name + ".log"));
    EXPECT_EQ(Codecs(copy.file.string(), dir), "h264,aac");
    auto text = halvane::fixture::RunTool({"ffprobe", "-v", "error", "-show_entries",
                                           "format=duration:stream=codec_type,start_time:packet=codec_type,dts_time",
                                           "-of", "compact=p=1", copy.file.string()},
                                          dir)
                    .value_or("");
    auto format = Lines(text, "format|");
    ASSERT_EQ(format.size(), 1u) << text.substr(0, 2000);
    EXPECT_NEAR(std::atof(format[0]["duration"].c_str()), 20.0, 1.0);
    std::map<std::string, double> start;
    for (auto& stream : Lines(text, "stream|")) start[stream["codec_type"]] = std::atof(stream["start_time"].c_str());
    ASSERT_EQ(start.size(), 2u);
    EXPECT_LE(std::fabs(start["video"] - start["audio"]), 0.1);
    std::map<std::string, double> last_dts;
    size_t packets = 0;
    for (auto& packet : Lines(text, "packet|")) {
      const double dts = std::atof(packet["dts_time"].c_str());
      auto [previous, first] = last_dts.try_emplace(packet["codec_type"], dts);
      if (!first) {
        EXPECT_GT(dts, previous->second) << packet["codec_type"];
        previous->second = dts;
      }
      ++packets;
    }
    EXPECT_GT(packets, 20u * (25 + 46));
  }
}

// VLC once stopped at the end of the manifest's first window ("EOF reached") although
// every request was answered. It is a player for people: it refuses to run as root, so a
// test run by root plays it as nobody, in a folder of its own.
TEST_F(RealEngineRun, VlcFollowsTheLiveDashAddressPastItsFirstWindow) {
  if (access("/usr/bin/vlc", X_OK) != 0) GTEST_SKIP() << "vlc is not installed";
  const std::string query = "&prgmid=2001&pprgmid=2001&rprgmid=2001&ip=" + imitation_.address();
  const httplib::Headers page = {{"Referer", "http://127.0.0.2:8123/live.html"}};
  ASSERT_EQ(Get("/create?protocol=dash" + query, page), "200 " + Address("index.mpd") + "\n");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get("/isstart?pprgmid=2001") == "200 true\n"; }, 120s, 100ms))
      << folder_->Output() << folder_->ProgramLog();

  // Its own folder in the system's temporary folder, which nobody can reach.
  testsupport::TempDir scratch("halvane-vlc");
  const std::filesystem::path dir = scratch.path();
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  const std::filesystem::path copy = dir / "copy.ts";
  const std::filesystem::path log = dir / "vlc.log";
  for (const std::string& arg :
       {std::string("/usr/bin/vlc"), std::string("-I"), std::string("dummy"), std::string("--no-one-instance"),
        std::string("--play-and-exit"), std::string("--run-time=30"), std::string("--file-logging"),
        "--logfile=" + log.string(), std::string("--log-verbose=2"),
        "--sout=#std{access=file,mux=ts,dst=" + copy.string() + "}", Address("index.mpd")}) {
    argv.push_back(arg);
  }
  auto player = testsupport::ChildProcess::Start(argv, {"HOME=" + dir.string()}, dir / "vlc.out", dir);
  ASSERT_TRUE(player);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(player->Wait(300s), 0) << halvane_test::ReadText(dir / "vlc.out");
  const std::string text = halvane_test::ReadText(log);
  // Played until its own run time ended, not until the reader ran out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 28s) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  auto probe = halvane::fixture::RunTool(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "compact=p=1", copy.string()}, dir);
  auto format = Lines(probe.value_or(""), "format|");
  ASSERT_EQ(format.size(), 1u) << probe.value_or("no ffprobe") << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  EXPECT_GE(std::atof(format[0]["duration"].c_str()), 24.0) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

}  // namespace
