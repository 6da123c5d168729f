/*
 * Starts detached threads with a requested stack size and returns 0 or a Win32-style error code.
 * StartDetachedThread passes the entry and its context through a heap-allocated StartBlock, which
 * Run copies and frees on the new thread before it calls the entry.
 */
#include "platform/thread.h"

#include <cerrno>
#include <climits>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;

uint32_t MapThreadError(int error) {
  switch (error) {
    case EAGAIN:
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPERM:
      return kErrorAccessDenied;
    default:
      return static_cast<uint32_t>(error);
  }
}

struct StartBlock {
  void (*entry)(void*);
  void* context;
};

void* Run(void* raw) {
  StartBlock block = *static_cast<StartBlock*>(raw);
  delete static_cast<StartBlock*>(raw);
  block.entry(block.context);
  return nullptr;
}

}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t StartDetachedThread(size_t stack_bytes, void (*entry)(void*), void* context) {
  if (entry == nullptr) return kErrorInvalidParameter;
  size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  if (stack_bytes < minimum) stack_bytes = minimum;
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) {
    size_t p = static_cast<size_t>(page);
    // Rounds up to whole pages, since some systems refuse other stack sizes: with 4096-byte pages
    // 20000 becomes 24095 / 4096 = 5 pages, or 20480.
    stack_bytes = (stack_bytes + p - 1) / p * p;
  }

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return MapThreadError(rc);
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) {
    auto* block = new StartBlock{entry, context};
    pthread_t thread;
    rc = pthread_create(&thread, &attr, &Run, block);
    // Run takes ownership of the block only when the thread was really created; after a failure it
    // is still ours to free.
    if (rc != 0) delete block;
  }
  pthread_attr_destroy(&attr);
  return rc == 0 ? 0 : MapThreadError(rc);
}

}  // namespace platform
