// A create the launcher could not serve is answered as a failure, never as "OK!!!".
#include "web_api_fixture.h"

namespace {

TEST_F(WebApiTest, CreateThatReachedNoAgentAnswersTheFailure) {
  struct Case {
    const char* path;
    bool delivered;
    std::deque<int32_t> launch_results;
    const char* reply;
  };
  const Case cases[] = {
      {"/hls/create?prgmid=1", false, {}, "FAIL!!!"},
      {"/v4/dash/create?prgmid=2", false, {}, "FAIL!!!"},
      {"/hls/create?prgmid=1", true, {kLaunchFailed}, "OK!!!"},  // an agent that runs already took it
      {"/hls/create?vesk_test=true&uniqid=U1&profileid=P1", true, {kLaunchFailed}, "FAIL!!!"},
  };
  for (const Case& c : cases) {
    launcher_.Clear();
    launcher_.deliver = c.delivered;
    launcher_.results = c.launch_results;
    auto res = PagesGet(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.reply) << c.path;
  }
}

}  // namespace
