/*
 * Holds the manager's parameters as an array of atomics and refills it from a downloaded file.
 * Update sets the defaults, picks the host by deploy mode, fetches the body, has Decode unscramble
 * and inflate it, widens the bytes and gives the text to Parse, which stores the values. Index,
 * key name and default come from one macro list, so the enum and the table here cannot drift
 * apart.
 */
#include "param/sys_param.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cwctype>
#include <memory>
#include <string_view>

#include "host/agent_param.h"
#include "host/kr_log.h"
#include "net/bounded_get.h"
#include "xml/xml_node.h"

namespace {

// The whole parameter file, however slowly it trickles in.
constexpr uint64_t kParamDownloadLimitMs = 5000;

struct KeyInfo {
  const wchar_t* name;
  int32_t default_value;
};

// The key is turned into a string first and the L pasted on afterwards, which gives a wide literal
// such as L"KRN_UPDATE_MODE".
#define KRN_WIDE(text) L##text
const KeyInfo kKeys[kSysParamCount] = {
#define KRN_SYSTEM_PARAMETER_INFO(key, value) {KRN_WIDE(#key), value},
    KRN_SYSTEM_PARAMETERS(KRN_SYSTEM_PARAMETER_INFO)
#undef KRN_SYSTEM_PARAMETER_INFO
};
#undef KRN_WIDE

}  // namespace

// Base 10 after leading blanks and an optional sign, up to the first non-digit; no
// digits give 0, and values past 32 bits are held at the limits.
int32_t DecimalValue(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Holding at 2147483648, one above INT32_MAX, keeps the 64-bit value from overflowing on long
    // input and still lets INT32_MIN through: "-9999999999" gives -2147483648, and without the
    // sign 2147483647.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

AMSysParam::AMSysParam() { Reset(); }

AMSysParam* AMSysParam::GetInstance() {
  // Never deleted, so threads still running at exit can go on reading it.
  static AMSysParam* instance = new AMSysParam;
  return instance;
}

void AMSysParam::Reset() {
  for (int32_t i = 0; i < kSysParamCount; ++i) Set(i, kKeys[i].default_value);
}

const wchar_t* AMSysParam::GetKeyName(int32_t index) {
  return index >= 0 && index < kSysParamCount ? kKeys[index].name : nullptr;
}

int32_t AMSysParam::DefaultValue(int32_t index) {
  return index >= 0 && index < kSysParamCount ? kKeys[index].default_value : 0;
}

void AMSysParam::Scramble(uint8_t* bytes, size_t length, const ScrambleTable& table) {
  const size_t whole = length - length % 16;
  // Full 16-byte blocks use the table forwards, the remaining bytes use it from its end: with
  // length 18, byte 16 takes table[15] and byte 17 takes table[14]. The result depends on the
  // total length, so data must not be split except at multiples of 16.
  for (size_t i = 0; i < length; ++i) bytes[i] ^= i < whole ? table[i % 16] : table[15 - i % 16];
}

int32_t AMSysParam::Decode(const uint8_t* input, int32_t length, uint8_t** output, int32_t* output_length,
                           const ScrambleTable& table) {
  // The lower bound also turns away negative lengths before they are cast to size_t.
  if (!input || !output || !output_length || length < 16) return -1;
  // The input is const and the scrambling works in place, hence the copy.
  std::unique_ptr<uint8_t[]> work(new uint8_t[static_cast<size_t>(length)]);
  std::memcpy(work.get(), input, static_cast<size_t>(length));
  Scramble(work.get(), static_cast<size_t>(length), table);

  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return -1;
  // One byte past the bound tells a file that inflates beyond it.
  std::unique_ptr<uint8_t[]> out(new uint8_t[kMaxDecodedParamBytes + 1]);
  stream.next_in = work.get();
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = out.get();
  stream.avail_out = static_cast<uInt>(kMaxDecodedParamBytes + 1);
  // The loop ends at the stream's end, on an error, or when input or output space runs out; only
  // the first leaves Z_STREAM_END.
  int result = Z_OK;
  while (result == Z_OK && stream.avail_in > 0 && stream.avail_out > 0) result = inflate(&stream, Z_NO_FLUSH);
  const size_t produced = stream.total_out;
  inflateEnd(&stream);
  // Only a stream that ended within the bound: a cut file must not pass as a whole one.
  if (result != Z_STREAM_END || produced > kMaxDecodedParamBytes) return -1;
  auto* copy = new uint8_t[produced > 0 ? produced : 1];
  std::memcpy(copy, out.get(), produced);
  *output = copy;
  *output_length = static_cast<int32_t>(produced);
  return 0;
}

// Values are stored only after the whole document has been accepted. A key that is absent keeps
// its value, while one whose text has no digits becomes 0, not its default.
int32_t AMSysParam::Parse(const std::wstring& text) {
  XmlNode root;
  XmlParseInfo info;
  const wchar_t* end = root.Load(text.c_str(), &info);
  if (!end || info.errorOccurred || info.endedEarly) {
    KRLOG(1, L"error:parsing");
    return -1;
  }
  if (root.name != L"KRN_PARAM") {
    KRLOG(1, L"error:no param");
    return -1;
  }
  for (int32_t i = 0; i < kSysParamCount; ++i) {
    const XmlNode* child = root.GetChild(kKeys[i].name);
    if (!child) continue;
    Set(i, DecimalValue(child->value));
    KRLOG(3, L"%ls=%d", kKeys[i].name, Get(i));
  }
  return 0;
}

// Other threads read the defaults while the download runs, since the values are reset before it
// and stored after it.
int32_t AMSysParam::Update(const DeploymentSettings& settings, const AgentParam& agent) {
  const std::string host = GetParamHost(settings, agent.deploy);
  const std::string path = GetParamFilePath();
  KRLOGA(3, "start(%s%s)", host.c_str(), path.c_str());
  // Every download starts from the defaults: one that fails leaves them in force, not
  // what an earlier file gave.
  Reset();
  if (host.empty()) {
    KRLOGA(1, "error:no parameter server");
    return -1;
  }
  std::string body;
  int code = 0;
  // The code is logged as unsigned hex: a refused body, -2, shows as 0xFFFFFFFE and a 404 as
  // 0x00000194.
  if (!BoundedGet(host).Fetch(path, {kMaxParamFileBytes, kParamDownloadLimitMs}, body, code)) {
    KRLOGA(1, "error[0x%08X]:get update info", static_cast<unsigned>(code));
    return -1;
  }
  std::wstring text;
  uint8_t* decoded = nullptr;
  int32_t decoded_length = 0;
  // A body that does not decode leaves text empty, and Parse decides the result on that.
  if (!body.empty() && body.size() <= INT32_MAX &&
      Decode(reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()), &decoded,
             &decoded_length, settings.scramble_table) == 0) {
    text.assign(decoded, decoded + decoded_length);  // each byte widened as it stands
    delete[] decoded;
  }
  const int32_t parsed = Parse(text);
  KRLOGA(3, "end");
  return parsed;
}

std::string GetParamHost(const DeploymentSettings& settings, const wchar_t* deploy) {
  std::string mode;
  // Accepts null. Cutting at 16 characters cannot create a match, as the longest known mode has
  // 10, and a non-ASCII character becomes '?', which no mode contains.
  for (const wchar_t* c = deploy; c && *c && mode.size() < 16; ++c) mode.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
  if (mode != "production" && mode != "cbt" && mode != "sandbox" && mode != "dev") mode = "production";
  auto it = settings.param_servers.find(mode);
  // Only unknown modes fall back to production; "cbt" without a server of its own gives "", and
  // Update then stops with the defaults.
  return it == settings.param_servers.end() ? std::string() : it->second;
}

std::string GetParamFilePath() { return "/vantor/param/krn.param.enc"; }
