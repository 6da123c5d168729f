// The whole road inside the engine: pieces into the generator, the verified segment into
// the manager, a live reader blocked on it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "memory/memory_pool.h"
#include "recording_endpoint.h"
#include "segment/segment_generator.h"
#include "segment/segment_manager.h"
#include "segment_test_support.h"
#include "server/log_record.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The segment is 150000 bytes long, so it comes in pieces of 65536, 65536 and 18928 bytes. The
// first round ends with a damaged piece 1 and makes the generator start the segment over. The
// second round sends all three again, and its last piece has to release the waiting reader.
TEST(SegmentPipelineTest, BlockedReaderGetsTheSegmentRightAfterItsLastGoodPiece) {
  test::RecordingEndpoint log("Log Server");
  uint32_t pool_size = 0;
  MemoryPool pool(&pool_size, nullptr);
  test::LiveConfig live;  // 64 KiB pieces, one restart, ten segments
  SegmentGeneratorSettings& generator_settings = live.config.segment_generator;
  SegmentManagerSettings& manager_settings = live.config.segment_manager;
  test::RecordingManagerObserver manager_observer;
  SegmentManager manager("ch", &manager_observer, &manager_settings, &pool, false);
  test::RecordingGeneratorObserver generator_observer;
  // Joins the two halves: without this pointer the observer would only record the finished segment
  // and the reader would wait out its 3000 ms.
  generator_observer.manager = &manager;
  SegmentGenerator generator("ch", &generator_settings, &generator_observer, &pool);
  generator.Initialize();

  auto subscriber = manager.CreateSubscriber(SegmentManager::kLiveSubscriber);
  auto reader = std::async(std::launch::async, [&] {
    std::unique_ptr<Chunk> chunk = subscriber->GetSegment(7, 3000);
    return std::make_pair(std::move(chunk), Clock::now());
  });
  std::this_thread::sleep_for(100ms);  // let the reader block first; not an assertion

  const std::vector<uint8_t> bytes = test::PatternBytes(150000);
  generator.AddContext(test::HostContext(7, 150000, test::Md5Of(bytes)));
  auto piece = [&](uint32_t p) { return bytes.data() + p * 65536; };
  // The last piece is the short one: for p = 2 this gives min(65536, 150000 - 131072) = 18928.
  auto length = [&](uint32_t p) { return std::min<uint32_t>(65536, 150000 - p * 65536); };

  std::vector<uint8_t> corrupt(piece(1), piece(1) + length(1));
  // Changing one byte keeps the piece's length right, so only the comparison with the MD5 given in
  // AddContext can notice it.
  corrupt[100] ^= 0x5A;
  EXPECT_TRUE(generator.AddPiece(7, 2, piece(2), length(2)));
  EXPECT_TRUE(generator.AddPiece(7, 0, piece(0), length(0)));
  // Piece 1 goes last because the piece that fills the segment sets off the check of the whole;
  // false reports that this check failed.
  EXPECT_FALSE(generator.AddPiece(7, 1, corrupt.data(), length(1)));
  EXPECT_EQ(generator_observer.reinitialized, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 65536}}));

  // Pieces 2 and 0 were undamaged, yet they are sent again because the restart began the segment
  // anew.
  EXPECT_TRUE(generator.AddPiece(7, 2, piece(2), length(2)));
  EXPECT_TRUE(generator.AddPiece(7, 0, piece(0), length(0)));
  // Taken before the call, so the measured span also covers the check and the handover to the
  // manager inside AddPiece.
  Clock::time_point last_piece = Clock::now();
  EXPECT_TRUE(generator.AddPiece(7, 1, piece(1), length(1)));

  auto [chunk, returned] = reader.get();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->index, 7u);
  EXPECT_EQ(chunk->bytes, bytes);
  // Well below the reader's 3 s wait: it woke on the piece, not on its time-out.
  EXPECT_LT(returned - last_piece, 1000ms);
  EXPECT_EQ(generator_observer.reinitialized.size(), 1u);
  EXPECT_EQ(manager_observer.Seeked(), (std::vector<uint32_t>{7}));

  ASSERT_TRUE(log.WaitFor(1, 5s));
  auto document = DecodeLogDocument(log.Received().front());
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["desc"], "playback success. 7");
  subscriber.reset();
}

}  // namespace
}  // namespace vesk
