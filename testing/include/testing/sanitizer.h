// Which sanitizer this build runs under. A test whose subject a sanitizer replaces (the
// C library's allocator, the delivery of signals) says so and skips.
#pragma once

namespace testsupport {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTSUPPORT_UNDER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TESTSUPPORT_UNDER_TSAN 1
#endif
#endif

#ifdef TESTSUPPORT_UNDER_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#ifdef TESTSUPPORT_UNDER_TSAN
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
inline constexpr bool kUnderSanitizer = kUnderAddressSanitizer || kUnderThreadSanitizer;

}  // namespace testsupport
