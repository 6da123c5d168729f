// CQVLSysParam: the engine's 72 tuning values, the system parameters. Each has a key that
// begins with QVL_, an index and a built-in default; an XML file downloaded from the
// parameter host of the current environment can replace them. Readers read by index
// without a lock; only the system-parameter task writes (Update, SetDefault).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result_codes.h"

namespace qvl {

class CQVLSettings;

// Key and default of every parameter, in index order.
#define QVL_SYSTEM_PARAMETERS(X) \
  X(QVL_INFO_PAYLOAD_LEN, 65536) \
  X(QVL_INFO_PAYLOAD_LEN_FOR_AUDIO_ONLY, 8192) \
  X(QVL_INFO_PAYLOAD_LEN_REQ, 1) \
  X(QVL_PEER_DEPTH_LIMIT, 128) \
  X(QVL_PERIOD_GET_PEER_LIST, 60) \
  X(QVL_PERIOD_USER_STAT, 300) \
  X(QVL_DEFAULT_INITIAL_COPY_TIME, 10000) \
  X(QVL_DEFAULT_SERVER_CONNECTED_COOLING_TIME, 30) \
  X(QVL_IN_STREAM_PREVENT_PREV_PEER_TIME, 30) \
  X(QVL_MAX_CANDIDATE_LIST, 15) \
  X(QVL_BUFFER_MAP_LOW_BOUND_GAP, 10) \
  X(QVL_MEMBER_INFO_DEFAULT_TTL, 12) \
  X(QVL_MEMBER_INFO_RANDOM_TARGET_NUM, 4) \
  X(QVL_MAX_MEMBER_LIST, 50) \
  X(QVL_SELF_NOTIFY_PERIOD_MIN, 5000) \
  X(QVL_MAX_ALLOWABLE_LATENCY, 30) \
  X(QVL_CHECK_VALID_LAST_SEQ, 1) \
  X(QVL_GET_CANDIDATES_AGAIN, 1) \
  X(QVL_AFTER_ADV_POS, 5) \
  X(QVL_MAX_SUB_STREAM, 16) \
  X(QVL_MAX_NEW_PARENT_CONNECTION, 3) \
  X(QVL_INFO_DEF_PERIOD, 5) \
  X(QVL_INFO_DEF_PAYLOAD_CHECK_GAP, 6) \
  X(QVL_ONLY_NEWBIE, 0) \
  X(QVL_OLD_BUF_STRATEGY, 0) \
  X(QVL_CHECK_REMAINING_BW, 1) \
  X(QVL_MAX_BPS_LIMIT, 150) \
  X(QVL_MIN_BPS_LIMIT, 50) \
  X(QVL_SNAPSHOT_PERIOD, 15000) \
  X(QVL_CHECK_START_PAGE, 1) \
  X(QVL_CHECK_VERSION, 0) \
  X(QVL_CHECK_USER_CPU, 100) \
  X(QVL_CHECK_USER_MEMORY, 100) \
  X(QVL_RELEASE_MAPPED_PORT, 0) \
  X(QVL_DEFAULT_INITIAL_COPY_TIME_FOR_SERVER, 1000) \
  X(QVL_PUSH_PEER_MODULUS, 2) \
  X(QVL_PEER_FARM_STREAMING, 0) \
  X(QVL_ADAPTIVE_STREAMING, 0) \
  X(QVL_ADAPTIVE_STREAMING_USE_REMAINDER, 0) \
  X(QVL_ADAPTIVE_STREAMING_ECONOMIC_MODE, 0) \
  X(QVL_ADAPTIVE_STREAMING_FAST_SHIFT, 1) \
  X(QVL_SIBLING_STREAMING, 0) \
  X(QVL_MAX_BR_QUALITY, 4000) \
  X(QVL_PEER_LAZY_RELEASE, 1) \
  X(QVL_INITIAL_KEYFRAME_REQ, 0) \
  X(QVL_PEER_FARM_LIST_THRESHOLD, 2) \
  X(QVL_PEER_FARM_MODULUS, 2) \
  X(QVL_MULTI_SOURCE_ENABLE, 1) \
  X(QVL_MULTI_SOURCE_NUM, 1) \
  X(QVL_MULTI_SOURCE_PERSONAL_ONLY, 1) \
  X(QVL_MULTI_SOURCE_APPLY_TO_ENCODER, 0) \
  X(QVL_AUTO_RECAST, 1) \
  X(QVL_MIGRATE_ENABLE, 0) \
  X(QVL_MIGRATE_USE_REDIR_INFO, 1) \
  X(QVL_MIGRATE_USE_XML_INFO, 1) \
  X(QVL_RESTORE_SELF, 1) \
  X(QVL_CANDIDATE_NIO, 1) \
  X(QVL_SUPPORT_IPV6, 0) \
  X(QVL_SNAPSHOT_UPLOAD_ATL, 0) \
  X(QVL_SOCK_USE_CALLBACK, 0) \
  X(QVL_IPV4_V6_PREFER_OPTION, 0) \
  X(QVL_DUAL_CAST, 0) \
  X(QVL_MULTI_BPS, 1) \
  X(QVL_CHECK_VALID_DATA_GEN, 1) \
  X(QVL_PERIOD_INFORM_PEER_INFO, 53) \
  X(QVL_ADAPTIVE_STREAMING_FAST_SWITCH, 0) \
  X(QVL_APPLY_CHANNEL_REF_COUNT, 1) \
  X(QVL_ADJUST_ASPECT_RATIO, 0) \
  X(QVL_GAP_VALID_DATA_GEN, 45) \
  X(QVL_GEN_DUMMY_HOLD_ON, 0) \
  X(QVL_ECONOMIC_AUDIO_ONLY_MODE, 1) \
  X(QVL_ADJUST_MAPPED_PORT_INFO, 0)

enum class SysParam : int {
#define QVL_SYSTEM_PARAMETER_ENUM(key, value) key,
  QVL_SYSTEM_PARAMETERS(QVL_SYSTEM_PARAMETER_ENUM)
#undef QVL_SYSTEM_PARAMETER_ENUM
};

struct SysParamInfo {
  const char* key;
  int32_t default_value;
};

inline constexpr SysParamInfo kSysParams[] = {
#define QVL_SYSTEM_PARAMETER_INFO(key, value) {#key, value},
    QVL_SYSTEM_PARAMETERS(QVL_SYSTEM_PARAMETER_INFO)
#undef QVL_SYSTEM_PARAMETER_INFO
};
inline constexpr int kSysParamCount = static_cast<int>(std::size(kSysParams));
static_assert(kSysParamCount == 72);

// A parameter file holds 72 short elements; anything much larger is not one.
inline constexpr size_t kMaxParamFileBytes = 64 * 1024;

// What a parameter file says: a value for each key it carries, or why it was refused.
struct ParamFile {
  bool ok = false;
  std::string error;  // for a refused file, the log line that says why
  std::array<std::optional<int32_t>, kSysParamCount> values{};
  std::string refused_keys;  // keys whose text was a number outside 32 bits, ","-joined
};

// Reads a parameter document (UTF-8 XML, root element QVL_PARAM, one child element per
// key with a decimal text). A key present without a readable number gives 0; an absent
// key gives no value. Pure: no log, no state.
ParamFile ParseParamFile(std::string_view text);

class CQVLSysParam {
 public:
  // The process's parameters, created on first use and never destroyed.
  static CQVLSysParam& GetInstance();

  // Defaults written; `settings` gives the environment and the parameter host.
  explicit CQVLSysParam(CQVLSettings& settings);
  CQVLSysParam(const CQVLSysParam&) = delete;
  CQVLSysParam& operator=(const CQVLSysParam&) = delete;

  int32_t Get(SysParam param) const { return Get(static_cast<int>(param)); }
  // 0 for an index outside 0..71.
  int32_t Get(int index) const;

  void SetDefault();
  // The path of the parameter file for the network mode (-1 disconnected, 0 wired, 1 and
  // above other networks), or "" when disconnected.
  std::string getParamURL(int network_mode) const;
  // Applies a parameter document: 0, or kResultGeneralFailure when it was refused (the
  // values then stay as they were).
  uint32_t Parse(std::string_view text);
  // Defaults, then the file of the current environment and network mode, when there is one.
  void Update(int network_mode);

 private:
  CQVLSettings& settings_;
  std::array<std::atomic<int32_t>, kSysParamCount> values_;
};

}  // namespace qvl
