// The shared library as a host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "qvl/peloqvl.h"
#include "testing/process.h"

namespace {

// The unique_ptr skips this deleter for a null handle, so a failed dlopen never reaches dlclose.
struct LibraryCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

TEST(PeloqvlExports, HostLoadsTheLibraryAndFindsTheExports) {
  // RTLD_NOW resolves undefined functions here, so a missing one fails the load, not a later call.
  Library library(dlopen(testsupport::BuildTreeFile("qvl/libpeloqvl.so").c_str(), RTLD_NOW | RTLD_LOCAL));
  ASSERT_TRUE(library) << dlerror();
  auto version = reinterpret_cast<int32_t (*)()>(dlsym(library.get(), "QVL_GetQVLVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 64);
}

}  // namespace
