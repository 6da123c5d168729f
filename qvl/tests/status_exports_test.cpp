// The process-wide settings and read-outs as a host calls them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <string>

#include "qvl/peloqvl.h"
#include "testing/process.h"
#include "settings/engine_settings.h"
#include "settings/engine_tasks.h"
#include "settings/net_capacity.h"
#include "settings/system_parameters.h"
#include "wex/socket.h"

namespace {

using qvl::CQVLEngine;
using qvl::CQVLNetCapacity;
using qvl::CQVLSysParam;

// A range is accepted if its first port is at least 1025 and not above its last. One port alone,
// 1025 to 1025, is a valid range, while 3000 to 2000 is refused although both ends are allowed
// ports.
TEST(StatusExports, ThePeerServerPortRangeStartsAt1025) {
  struct Case {
    uint16_t first, last;
    uint32_t result;
  };
  const Case kCases[] = {
      {1025, 1025, 0}, {1024, 2000, 0xE0000001}, {3000, 2000, 0xE0000001},
      {0, 0, 0xE0000001}, {40000, 65535, 0},
  };
  for (const Case& c : kCases) {
    // Sets a good range before every case. Without it, an empty range after a refusal could just
    // mean that none had been set.
    ASSERT_EQ(QVL_SetPeerSvrPort(2000, 3000), 0u);
    EXPECT_EQ(QVL_SetPeerSvrPort(c.first, c.last), c.result) << c.first << ".." << c.last;
    auto range = CQVLEngine::GetInstance().PeerSvrPortRange();
    if (c.result == 0) {
      ASSERT_TRUE(range.has_value());
      EXPECT_EQ(*range, std::make_pair(c.first, c.last));
    } else {
      EXPECT_FALSE(range.has_value()) << "a refused range clears the one set before";
    }
  }
}

// The listeners choose their port from the range the host set.
TEST(StatusExports, TheListenersTakeTheirPortFromThePeerServerRange) {
  // The upper end is worked out as an int and capped before the cast: a low port of 65534 would
  // give 65537, which does not fit in 16 bits, and becomes 65535.
  const uint16_t low = testsupport::FreeLoopbackPort();
  const uint16_t high = static_cast<uint16_t>(std::min(low + 3, 65535));
  ASSERT_EQ(QVL_SetPeerSvrPort(low, high), 0u);
  for (int i = 0; i < 3; ++i) {
    CWexSocket socket;
    uint16_t port = 0;
    ASSERT_EQ(socket.FindAvailablePortV4(&port), 0u);
    EXPECT_GE(port, low);
    EXPECT_LE(port, high);
  }
  // The range is process-wide, so it is cleared to keep later sockets from choosing their ports
  // out of it.
  CWexSocket::ClearPeerSvrPort();
}

// The limit applies to the read-out: 150000 is recorded and 102400 is read. Reading twice still
// leaves one measurement counted, and once 800 is recorded the figure drops below the limit again.
TEST(StatusExports, TheBandwidthReadOutsClampAt102400) {
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  // The capacity object is shared by the process. It is reset here and at the end, so figures from
  // other tests do not mix with these.
  capacity.Reset();
  EXPECT_EQ(QVL_GetPeerUpBW(), 0u);
  capacity.RecordUpBandwidth(150000);
  capacity.RecordDownBandwidth(200000);
  EXPECT_EQ(QVL_GetPeerUpBW(), 102400u);
  EXPECT_EQ(QVL_GetPeerUpBW(), 102400u);
  EXPECT_EQ(QVL_GetPeerDnBW(), 102400u);
  EXPECT_EQ(capacity.UpFigures().count, 1u);
  capacity.RecordUpBandwidth(800);
  EXPECT_LT(QVL_GetPeerUpBW(), 102400u);
  capacity.Reset();
}

// The first part pins the values a host reads without having set anything. The table then covers
// the multi-source switch: the encoder needs both parameters to be 1, other callers only the
// first. With 1 and 0 the encoder gets false and the others get true.
TEST(StatusExports, SettingsAndNamedParameters) {
  EXPECT_EQ(QVL_GetQVLVersion(), 64);
  EXPECT_EQ(QVL_GetP2PMode(), qvl::CQVLSettings::GetInstance().GetP2PMode());
  EXPECT_EQ(QVL_DoWeSendStatus(), qvl::CQVLSettings::GetInstance().GetSendStatus() != 0);
  EXPECT_EQ(QVL_GetAfterAdvPos(), 5);
  EXPECT_EQ(QVL_GetMaxBPSLimit(), 150);
  EXPECT_EQ(QVL_GetMinBPSLimit(), 50);
  EXPECT_EQ(QVL_GetSnapShotPeriod(), 15000);
  EXPECT_TRUE(QVL_GetCheckStartPage());
  EXPECT_EQ(QVL_GetMaxBroadcastQuality(), 4000);
  EXPECT_TRUE(QVL_IsMultiBPSEnabled());

  struct Case {
    int enable, to_encoder;
    bool for_encoder, expected;
  };
  const Case kCases[] = {
      {1, 0, true, false}, {1, 0, false, true}, {1, 1, true, true}, {0, 1, true, false}, {0, 1, false, false},
  };
  CQVLSysParam& params = CQVLSysParam::GetInstance();
  for (const Case& c : kCases) {
    std::string document = "<QVL_PARAM><QVL_MULTI_SOURCE_ENABLE>" + std::to_string(c.enable) +
                           "</QVL_MULTI_SOURCE_ENABLE><QVL_MULTI_SOURCE_APPLY_TO_ENCODER>" +
                           std::to_string(c.to_encoder) + "</QVL_MULTI_SOURCE_APPLY_TO_ENCODER></QVL_PARAM>";
    ASSERT_EQ(params.Parse(document), 0u);
    EXPECT_EQ(QVL_IsMultiSourceEnabled(c.for_encoder), c.expected) << c.enable << c.to_encoder << c.for_encoder;
  }
  // The documents were parsed into the process's parameters, so the defaults are put back for
  // later tests.
  params.SetDefault();
}

// The two switches are independent: IPv6 can be enabled while its check is off.
TEST(StatusExports, IPv6SwitchesReachTheNetCapacity) {
  CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance();
  QVL_EnableIPV6Check(false);
  QVL_SetIPV6Enabled(true);
  EXPECT_FALSE(capacity.IsIPV6CheckEnabled());
  EXPECT_TRUE(capacity.IsIPV6Enabled());
  QVL_SetIPV6Enabled(false);
  EXPECT_FALSE(capacity.IsIPV6Enabled());
  capacity.Reset();
}

// There is nothing to compare here; the test passes if the calls return.
TEST(StatusExports, NullTextsAreIgnored) {
  QVL_SendHttpLogW(nullptr);
  QVL_SendHttpLogA(nullptr);
  QVL_SetProxyInfo(1, u"127.0.0.1", 70000, nullptr, nullptr);  // port out of range: nothing set
  QVL_SetProxyInfo(0, nullptr, 0, nullptr, nullptr);
}

// Looks the functions up by their plain names, as a host that loads the library at run time does.
// A function without C linkage would have a mangled name and not be found. RTLD_NOW makes an
// unresolved symbol fail at the load rather than at a later call.
TEST(StatusExports, TheSharedLibraryExportsThem) {
  void* library = dlopen(testsupport::BuildTreeFile("qvl/libpeloqvl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name :
       {"QVL_InitializeEx", "QVL_Initialize", "QVL_Finalize", "QVL_CheckUPnP", "QVL_SetProxyInfo",
        "QVL_SetPeerSvrPort", "QVL_GetPeerUpBW", "QVL_GetPeerDnBW", "QVL_GetP2PMode", "QVL_DoWeSendStatus",
        "QVL_SendHttpLogW", "QVL_SendHttpLogA", "QVL_SetNetworkMode", "QVL_GetNetworkMode", "QVL_EnableAdaptive",
        "QVL_SetAdaptiveOption", "QVL_EnableIPV6Check", "QVL_SetIPV6Enabled", "QVL_IsMultiSourceEnabled"}) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  using Version = int32_t (*)();
  // The cast must match the real signature, since dlsym knows nothing of types.
  auto version = reinterpret_cast<Version>(dlsym(library, "QVL_GetQVLVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 64);
  dlclose(library);
}

}  // namespace
