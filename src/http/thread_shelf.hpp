#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace velmarin::http {

/// Objects of one kind that a thread keeps for its next uses, with the
/// storage they hold, so that taking one allocates nothing: at most
/// `KEPT` of them, freed when the thread ends. Each thread has its own; only
/// that thread reaches it.
template <typename T, std::size_t KEPT>
class ThreadShelf {
 public:
  /// One from the shelf, or a new one.
  static std::unique_ptr<T> take() {
    Kept& kept = shelf;
    if (kept.count == 0) return std::make_unique<T>();
    return std::unique_ptr<T>(kept.items[--kept.count]);
  }

  /// Keeps `item` for a later take(), or frees it when the shelf is full.
  static void put(std::unique_ptr<T> item) noexcept {
    Kept& kept = shelf;
    if (kept.count == KEPT) return;
    if (!kept.freed_at_thread_end) free_at_thread_end();
    kept.items[kept.count++] = item.release();
  }

 private:
  /// Plain data, so that reaching it costs no check on every take and put;
  /// Cleanup frees what is on it when the thread ends.
  struct Kept {
    std::array<T*, KEPT> items;
    std::size_t count;
    bool freed_at_thread_end;  // Cleanup is set up for the thread
  };
  static thread_local inline Kept shelf{};

  struct Cleanup {
    Cleanup() = default;
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    ~Cleanup() {
      while (shelf.count > 0) delete shelf.items[--shelf.count];
    }
  };

  [[gnu::noinline]] static void free_at_thread_end() noexcept {
    thread_local Cleanup cleanup;
    (void)cleanup;
    shelf.freed_at_thread_end = true;
  }
};

}  // namespace velmarin::http
