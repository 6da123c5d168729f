// AMSysParam: the manager's twenty tuning parameters. They start as built-in defaults
// and are replaced from the parameter file (a zlib stream of XML, scrambled with a
// 16-byte table) downloaded at start and every KRN_SYS_PARAM_PERIOD seconds. Readers on
// every thread read the fields as they are; only the main thread writes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "param/deployment_settings.h"

struct AgentParam;

// Key and default of every parameter, in index order.
#define KRN_SYSTEM_PARAMETERS(X)     \
  X(KRN_UPDATE_MODE, 1)              \
  X(KRN_UPDATE_PERIOD, 3600)         \
  X(KRN_SYS_PARAM_PERIOD, 900)       \
  X(KRN_LOG_REFRESH_PERIOD, 86400)   \
  X(KRN_LOG_LIMIT_DAY, 3)            \
  X(KRN_PERIOD_TIME_SPAN, 15)        \
  X(KRN_MEM_OPTIMIZE_PERIOD, 900)    \
  X(KRN_MEM_OPTIMIZE_TRIGGER, 75)    \
  X(KRN_STM_PLY_AUTH, 0)             \
  X(KRN_STM_USE_RTMP, 0)             \
  X(KRN_STM_KEEPALIVE_PERIOD, 10)    \
  X(KRN_STM_BUFFERING, 0)            \
  X(KRN_STM_RECONNECT_PERIOD, 14400) \
  X(KRN_STM_CACHING, 0)              \
  X(KRN_STM_CACHING_PERIOD, 60)      \
  X(KRN_STM_CHECK_LIB, 0)            \
  X(KRN_EXTEND_KEEPALIVE, 0)         \
  X(KRN_STM_USE_WEBRTC, 1)           \
  X(KRN_STM_USE_HLS, 1)              \
  X(KRN_QUEUE_TIMEGAP_ENABLE, 0)

enum SysParamKey : int32_t {
#define KRN_SYSTEM_PARAMETER_KEY(key, value) key,
  KRN_SYSTEM_PARAMETERS(KRN_SYSTEM_PARAMETER_KEY)
#undef KRN_SYSTEM_PARAMETER_KEY
  kSysParamCount
};
static_assert(kSysParamCount == 20);

// The bounds of the parameter file: as downloaded and as inflated.
inline constexpr size_t kMaxParamFileBytes = 256 * 1024;
inline constexpr size_t kMaxDecodedParamBytes = 1024 * 1024;

// Base 10 after leading blanks and an optional sign, up to the first non-digit; no
// digits give 0, and values past 32 bits are held at the limits.
int32_t DecimalValue(const std::wstring& text);

class AMSysParam {
 public:
  AMSysParam();  // with the defaults
  static AMSysParam* GetInstance();

  void Reset();
  static const wchar_t* GetKeyName(int32_t index);  // null outside 0..19
  static int32_t DefaultValue(int32_t index);
  int32_t Get(int32_t index) const { return values_[index].load(std::memory_order_relaxed); }
  void Set(int32_t index, int32_t value) { values_[index].store(value, std::memory_order_relaxed); }

  // The download cycle, which starts from the defaults: 0 when a parameter file was
  // downloaded and applied over them, -1 when the defaults stay in force (no server
  // configured, download failed, the file did not decode or parse whole).
  int32_t Update(const DeploymentSettings& settings, const AgentParam& agent);
  // 0 when `text` is a whole "KRN_PARAM" document; its keys then replace their values.
  // -1 leaves the values as they were.
  int32_t Parse(const std::wstring& text);
  // Undoes the scrambling and inflates: 0 with a new buffer (free with delete[]), -1
  // with nothing allocated. Only a complete zlib stream of at most
  // kMaxDecodedParamBytes inflated bytes decodes.
  static int32_t Decode(const uint8_t* input, int32_t length, uint8_t** output, int32_t* output_length,
                        const ScrambleTable& table = kBuiltInScrambleTable);
  // The scrambling itself (its own inverse), in place.
  static void Scramble(uint8_t* bytes, size_t length, const ScrambleTable& table);

 private:
  std::atomic<int32_t> values_[kSysParamCount];
};

// The server of the deploy mode ("production" when the mode is empty or unknown), or ""
// when the settings name none; and the file's path, the same for every mode.
std::string GetParamHost(const DeploymentSettings& settings, const wchar_t* deploy);
std::string GetParamFilePath();
