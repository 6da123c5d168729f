// The engine's result codes: one u32 per outcome, shared by every layer and returned
// through the exports unchanged. One name per value; the table checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace qvl {

// 0xE0000007 also stands for: a corrupted media record, no channel information from the
// program API, a notice or candidate refused, a broadcast channel without its caster, an
// audio-only or video-only mismatch with a child.
#define QVL_RESULT_CODES(X)                                                                                       \
  X(kResultOk, 0x00000000)                 /* success */                                                          \
  X(kResultFailed, 0xFFFFFFFF)             /* a utility export or parser failed, or a buffer was not allocated */ \
  X(kResultGeneralFailure, 0xE0000000)     /* the parameter file unparsed or rootless; a job queued already */    \
  X(kResultInvalidArgument, 0xE0000001)    /* a missing argument, or a stream type not taken */                   \
  X(kResultNoMemory, 0xE0000002)           /* an allocation failed, or a send queue is full */                    \
  X(kResultLoginIncomplete, 0xE0000003)    /* the login data incomplete after a cookie */                         \
  X(kResultWrongVersion, 0xE0000004)       /* a header's version byte is not ours */                              \
  X(kResultUnexpectedMessage, 0xE0000005)  /* a message code without an entry; a redirection too deep */          \
  X(kResultThreadFailed, 0xE0000006)       /* a thread did not start */                                           \
  X(kResultInvalidLength, 0xE0000007)      /* a count or length out of range; a wait failed; see below */         \
  X(kResultQuitRetry, 0xE0000008)          /* a sub-channel quit that the main channel forwards */                \
  X(kResultCastRetryFailed, 0xE0000019)    /* re-establishing a broadcast gave up */                              \
  X(kResultBroadcastStopError, 0xE0000021) /* the server stopped the broadcast with an error */                   \
  X(kResultSourceStalled, 0xE0000022)      /* the server stopped the broadcast; no unit for too long */           \
  X(kResultAlreadyStopped, 0xE0000101)     /* already stopped; no channel for a handle; no station */             \
  X(kResultAlreadyEstablished, 0xE0000104) /* the channel id is open already */                                   \
  X(kResultUnexpectedType, 0xE0000201)     /* a media unit of neither stream type */                              \
  X(kResultInvalidHeader, 0xE0000202)      /* a code out of range, another channel's id, a body too long */       \
  X(kResultTimeBaseNotFound, 0xE0000204)   /* no video key frame far enough for a time base */                    \
  X(kResultDisconnected, 0xE0000210)       /* the network mode says disconnected */                               \
  X(kResultNoticeInstead, 0xE0000211)      /* a system notice answered a broadcast start */                       \
  X(kResultQueueEmpty, 0xE0000304)         /* nothing queued, or no unit of the kind asked for */                 \
  X(kResultBrokenNode, 0xE0000306)         /* a queue node without a unit */                                      \
  X(kResultNoData, 0xE0000309)             /* a unit refused by an in-stream; no unit for time information */     \
  X(kResultTooFewSamples, 0xE000030A)      /* no samples for a quality figure */                                  \
  X(kResultParentUnavailable, 0xE0000701)  /* the parent does not serve */                                        \
  X(kResultNotReady, 0xE0000702)           /* too early for a quality figure */                                   \
  X(kResultNoCommonCandidate, 0xE0000703)  /* no candidate could be chosen */

#define QVL_RESULT_CODE(name, value) inline constexpr uint32_t name = (value);
QVL_RESULT_CODES(QVL_RESULT_CODE)
#undef QVL_RESULT_CODE

inline constexpr uint32_t kResultCodes[] = {
#define QVL_RESULT_CODE_VALUE(name, value) (value),
    QVL_RESULT_CODES(QVL_RESULT_CODE_VALUE)
#undef QVL_RESULT_CODE_VALUE
};
static_assert(std::size(kResultCodes) == 28);

constexpr bool ResultCodesDistinct() {
  for (size_t i = 0; i < std::size(kResultCodes); ++i) {
    for (size_t j = i + 1; j < std::size(kResultCodes); ++j) {
      if (kResultCodes[i] == kResultCodes[j]) return false;
    }
  }
  return true;
}
static_assert(ResultCodesDistinct(), "a result code defined twice");

}  // namespace qvl
