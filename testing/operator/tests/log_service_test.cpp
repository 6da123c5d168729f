/*
 * Posts log batches to a LogService over HTTPS and checks what it records, what it refuses and how
 * waiting for records behaves. Record builds a batch from MessagePack documents and Post sends it;
 * the tests then read the records back through the service's wait calls, which take the index to
 * start from and a time limit.
 */
#include "testing/operator/log_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "https_client.h"

namespace testsupport::imitation {
namespace {

using imitation_tests::SharedCa;
using nlohmann::json;

// A record as the engine's log client builds it: MessagePack documents from the queue,
// decoded, wrapped with the agent's identity, sent as compact JSON with \u escapes.
json Record(const std::string& level, const std::string& type, const std::vector<std::vector<uint8_t>>& documents) {
  json logs = json::array();
  for (const auto& bytes : documents) {
    // Exceptions are turned off, so bytes that are no MessagePack give a discarded value. Leaving
    // that out keeps the other documents of the batch.
    json document = json::from_msgpack(bytes, true, false);
    if (!document.is_discarded()) logs.push_back(document);
  }
  return {{"level", level}, {"module", "client"}, {"type", type}, {"version", "1.0.0.0"},
          {"client_id", "me"}, {"client_ip", "127.0.0.1"}, {"logs", logs}};
}

imitation_tests::HttpAnswer Post(const LogService& service, const std::string& body) {
  auto request = imitation_tests::MakeRequest("POST", service.base_url() + "/api/v1/log", {"Content-Type: application/json"},
                                       body);
  return imitation_tests::Fetch(request, SharedCa().ca_certificate());
}

TEST(LogService, DecodesABatchAndWakesTheWaiter) {
  LogService service;
  ASSERT_TRUE(service.Start({SharedCa().server().certificate, SharedCa().server().key}));
  json first{{"type", "log_server"}, {"file", "x.cpp"}, {"line", 12}, {"function", "void f()"},
             {"channel", ""}, {"message", "JSON parsing error \xc3\xa9"}};
  json second{{"type", "fatal"}, {"file", "y.cpp"}, {"line", 3}, {"function", "int g()"},
              {"channel", "abc"}, {"message", "boom"}};
  // The byte 0xc1 is never used in MessagePack, so the third document cannot be decoded.
  json record = Record("error", "error", {json::to_msgpack(first), json::to_msgpack(second), {0xc1}});

  std::vector<ReceivedLog> seen;
  // Started before the post, so that the arrival of the record can wake it. The thread writes
  // seen, and the test reads it only after the join.
  std::thread waiter([&] { seen = service.WaitForRecords(0, std::chrono::seconds(20)); });
  // The last argument escapes non-ASCII characters, and -1 keeps the JSON on one line.
  auto answer = Post(service, record.dump(-1, ' ', true));
  EXPECT_EQ(answer.status, 204);
  waiter.join();

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].record["type"], "error");
  EXPECT_EQ(seen[0].record["level"], "error");
  ASSERT_EQ(seen[0].record["logs"].size(), 2u);  // the undecodable document left no element
  EXPECT_EQ(seen[0].record["logs"][0], first);
  EXPECT_EQ(seen[0].record["logs"][1]["message"], "boom");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].remote_addr, "127.0.0.1");

  // The next batch, and one that is looked for by its content.
  Post(service, Record("info", "segment", {json::to_msgpack(json{{"index", 7}})}).dump());
  // Starting at index 1 skips the first batch, so exactly one record comes back.
  auto next = service.WaitForRecords(1, std::chrono::seconds(20));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].record["logs"][0]["index"], 7);
  // The search starts at index 0 again and passes over the first batch, whose type is "error". The
  // record has already arrived, so one second is ample.
  auto found = service.WaitForRecord([](const json& r) { return r.value("type", "") == "segment"; }, 0,
                                     std::chrono::seconds(1));
  ASSERT_TRUE(found);
}

TEST(LogService, WaitsWithABoundAndRefusesWhatIsNoRecord) {
  LogService service;
  ASSERT_TRUE(service.Start({SharedCa().server().certificate, SharedCa().server().key}));
  auto started = std::chrono::steady_clock::now();
  // Nothing was posted, so the wait has to end by its own limit of 200 ms with an empty result.
  EXPECT_TRUE(service.WaitForRecords(0, std::chrono::milliseconds(200)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // The last body is valid JSON but an array, and a record has to be an object.
  for (const std::string body : {"", "not json", "[1,2]"}) {
    EXPECT_EQ(Post(service, body).status, 400) << body;
  }
  EXPECT_EQ(service.RecordCount(), 0u);
  // Refused posts still appear in the request log, though none of them became a record.
  EXPECT_EQ(service.Requests("log").size(), 3u);

  Fault failing;
  failing.status = 503;
  service.SetFault("log", failing);
  // The scripted status is what the client sees, and the batch is not recorded.
  EXPECT_EQ(Post(service, "{}").status, 503);
  EXPECT_EQ(service.RecordCount(), 0u);
}

}  // namespace
}  // namespace testsupport::imitation
