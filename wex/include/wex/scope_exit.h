// Runs a function when the scope that holds it ends, however it ends: a return, an
// exception, or a test's failed assertion.
//
//   wex::ScopeExit drop([&] { Drop(target); });
#pragma once

#include <utility>

namespace wex {

template <typename Function>
class ScopeExit {
 public:
  explicit ScopeExit(Function function) : function_(std::move(function)) {}
  ~ScopeExit() { function_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Function function_;
};

}  // namespace wex
