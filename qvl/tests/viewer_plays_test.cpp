// A viewer plays from the server imitation through the exports: acquire, about ten
// seconds of media read as the host reads it (any type), each unit continuing its type's
// numbers and the channel's sequences and byte-identical to the record the imitation
// sent; a second acquire of the same id is refused; the release tells the server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <thread>
#include <vector>

#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/text_codec.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/broadcast_messages.h"
#include "wire/media_record.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;
using testsupport::qvl::ViewerStartAnswer;

constexpr uint64_t kChannel = 0x0000000100000123ull;
constexpr uint64_t kSession = 0x6262;

// The wire record the host's unit came from, as the imitation would have sent it.
uint32_t RecordCrc(const QVL_MEDIA_DATA_EX& unit) {
  MediaRecordHead head{unit.sequence, unit.number, unit.attributes, unit.time1, unit.time2,
                       unit.width,    unit.height, unit.extra1,     unit.extra2, unit.length};
  std::vector<uint8_t> record(unit.length + kMediaRecordHeadLength + 4);
  WriteMediaRecord(head, {unit.data, unit.length}, true, record);
  return static_cast<uint32_t>(crc32(0, record.data(), static_cast<uInt>(record.size())));
}

class ViewerPlays : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::qvl::MediaSourceOptions media;
    media.with_crc = true;
    imitation.SetMediaOptions(media);
    ASSERT_TRUE(imitation.StartChannel(kSession));
    server = UTF8ToWide(imitation.address());
  }

  QVL_CHANNEL_HANDLE Acquire(uint32_t& error) {
    error = 0xFFFFFFFF;
    return QVL_AcquireChannel_V2(server.c_str(), nullptr, imitation.port(), kChannel, u"", 2, nullptr, nullptr, &error,
                                 nullptr);
  }

  QvlServerImitation imitation;
  std::u16string server;
};

TEST_F(ViewerPlays, UnitsArriveInOrderAndIntactAndTheReleaseTellsTheServer) {
  uint32_t error = 0;
  QVL_CHANNEL_HANDLE handle = Acquire(error);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);

  uint32_t second_error = 0;
  EXPECT_EQ(Acquire(second_error), nullptr);
  EXPECT_EQ(second_error, kResultAlreadyEstablished);

  // Ten seconds of the imitation's media (70 sequences a second), however long the
  // machine takes to deliver them.
  const int64_t first_live = imitation.Media()->last_sequence();
  const int64_t until = first_live + 700;
  std::map<uint32_t, int64_t> last_number;
  int64_t last_sequence = 0;
  size_t read = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (last_sequence < until && std::chrono::steady_clock::now() < deadline) {
    QVL_MEDIA_DATA_EX unit{};
    const uint32_t result = QVL_GetMediaDataEx(handle, 3, &unit);
    if (result == kResultQueueEmpty) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_EQ(result, 0u);
    EXPECT_GT(unit.sequence, last_sequence);
    auto found = last_number.find(unit.type);
    if (found != last_number.end()) {
      EXPECT_EQ(unit.number, found->second + 1) << "type " << unit.type;
    }
    last_number[unit.type] = unit.number;
    last_sequence = unit.sequence;
    EXPECT_EQ(imitation.SentRecordCrc(unit.sequence), RecordCrc(unit)) << unit.sequence;
    QVL_FreeMediaDataEx(&unit);
    ++read;
  }
  EXPECT_GE(last_sequence, until);
  EXPECT_EQ(last_number.size(), 2u);
  EXPECT_GT(read, 600u);

  EXPECT_EQ(QVL_ReleaseChannel(handle), 0u);
  EXPECT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));
  EXPECT_EQ(QVL_ReleaseChannel(handle), kResultInvalidArgument);
}

struct Events {
  std::mutex lock;
  std::vector<std::pair<uint16_t, uint32_t>> seen;  // event and its word
};

uint32_t RecordEvent(void* context, QVL_CHANNEL_HANDLE handle, uint16_t event, void* data) {
  auto* events = static_cast<Events*>(context);
  std::lock_guard hold(events->lock);
  events->seen.emplace_back(event, handle != nullptr && data != nullptr ? *static_cast<uint32_t*>(data) : 0);
  return 0;
}

TEST_F(ViewerPlays, TheHostCallbackHearsTheStopWithItsContext) {
  Events events;
  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE handle = QVL_AcquireChannel_V2(server.c_str(), nullptr, imitation.port(), kChannel, u"", 2,
                                                    &events, RecordEvent, &error, nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(QVL_StopChannel(handle, 3), 0u);
  {
    std::lock_guard hold(events.lock);
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0].first, QVL_EVENT_STOPPED);
    EXPECT_EQ(events.seen[0].second, 3u);
  }
  EXPECT_EQ(QVL_ReleaseChannel(handle), 0u);
}

TEST_F(ViewerPlays, AnAcquireWithoutAServerAddressIsRefused) {
  uint32_t error = 0;
  EXPECT_EQ(QVL_AcquireChannel_V2(nullptr, nullptr, imitation.port(), kChannel, u"", 2, nullptr, nullptr, &error,
                                  nullptr),
            nullptr);
  EXPECT_EQ(error, kResultInvalidArgument);
}

}  // namespace
}  // namespace qvl
