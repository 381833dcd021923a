#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace velmarin::runtime {

/// A move-only `void()` callable: std::function needs copyable targets, and
/// the completion handlers that blocking jobs carry are move-only.
class UniqueFunction {
 public:
  UniqueFunction() = default;

  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F f) : f_(std::move(f)) {}
    void call() override { f_(); }
    F f_;
  };

  std::unique_ptr<Concept> impl_;
};

}  // namespace velmarin::runtime
