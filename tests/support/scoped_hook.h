// Replaces a process-wide hook (a std::function) for the lifetime of a scope.
#pragma once

#include <utility>

namespace vantrel::testing {

template <class Hook>
class ScopedHook {
 public:
  ScopedHook(Hook& hook, Hook replacement) : hook_(hook), saved_(std::move(hook)) { hook_ = std::move(replacement); }
  ~ScopedHook() { hook_ = std::move(saved_); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Hook& hook_;
  Hook saved_;
};

template <class Hook, class F>
ScopedHook<Hook> replaceHook(Hook& hook, F&& replacement) {
  return ScopedHook<Hook>(hook, Hook(std::forward<F>(replacement)));
}

}  // namespace vantrel::testing
