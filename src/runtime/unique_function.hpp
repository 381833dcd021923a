#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace velmarin::runtime {

/// A move-only `void()` callable: std::function needs copyable targets, and
/// what loops and the blocking pool are handed (a loan, a file) is move-only.
/// A callable of a few words, as nearly every one here is, is kept inline:
/// handing one over allocates nothing.
class UniqueFunction {
 public:
  UniqueFunction() noexcept = default;

  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) {
    using Target = std::decay_t<F>;
    if constexpr (fits_inline<Target>()) {
      ::new (static_cast<void*>(inline_)) Target(std::forward<F>(f));
      target_ = inline_;
    } else {
      target_ = new Target(std::forward<F>(f));
    }
    ops_ = &OPS<Target, fits_inline<Target>()>;
  }

  UniqueFunction(UniqueFunction&& other) noexcept { take(other); }
  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~UniqueFunction() { reset(); }

  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->call(target_); }

 private:
  static constexpr std::size_t INLINE_BYTES = 6 * sizeof(void*);

  template <typename T>
  static constexpr bool fits_inline() {
    return sizeof(T) <= INLINE_BYTES && alignof(T) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<T>;
  }

  struct Ops {
    void (*call)(void* target);
    /// Moves the target from `from` into `to`'s inline storage, or hands
    /// over the allocation; returns where it is now.
    void* (*move)(void* from, void* to) noexcept;
    void (*destroy)(void* target) noexcept;
  };

  template <typename T, bool Inline>
  static constexpr Ops OPS{
      [](void* target) { (*static_cast<T*>(target))(); },
      [](void* from, void* to) noexcept -> void* {
        if constexpr (Inline) {
          T* moved = ::new (to) T(std::move(*static_cast<T*>(from)));
          static_cast<T*>(from)->~T();
          return moved;
        } else {
          return from;
        }
      },
      [](void* target) noexcept {
        if constexpr (Inline) {
          static_cast<T*>(target)->~T();
        } else {
          delete static_cast<T*>(target);
        }
      },
  };

  void take(UniqueFunction& other) noexcept {
    if (other.ops_ == nullptr) return;
    ops_ = std::exchange(other.ops_, nullptr);
    target_ = ops_->move(other.target_, inline_);
    other.target_ = nullptr;
  }

  void reset() noexcept {
    if (ops_ == nullptr) return;
    std::exchange(ops_, nullptr)->destroy(target_);
    target_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char inline_[INLINE_BYTES];
  void* target_ = nullptr;
  const Ops* ops_ = nullptr;
};

}  // namespace velmarin::runtime
