// A bounded first-in-first-out channel: any number of senders, one receiver.
// A send waits while the channel is full and fails only once the receiver is
// gone; a receive waits while it is empty and ends (nothing) once every sender
// is gone and nothing is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace halm::photos {

template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable not_full;
    std::condition_variable not_empty;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver = true;
    std::size_t high_water = 0;  // the most items ever queued at once
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the item is dropped).
    bool send(T item) {
      if (!s_) return false;
      std::unique_lock lk(s_->mu);
      s_->not_full.wait(lk, [&] { return !s_->receiver || s_->items.size() < s_->capacity; });
      if (!s_->receiver) return false;
      s_->items.push_back(std::move(item));
      if (s_->items.size() > s_->high_water) s_->high_water = s_->items.size();
      // Only a receiver that found the channel empty can be waiting.
      if (s_->items.size() == 1) s_->not_empty.notify_one();
      return true;
    }
    // Sends the items in order, waiting for room as often as needed; the
    // receiver is woken once per stretch rather than once per item. False (the
    // rest dropped) when the receiver is gone. The vector is left empty.
    bool send_all(std::vector<T>& items) {
      if (!s_) return false;
      std::size_t i = 0;
      std::unique_lock lk(s_->mu);
      while (i < items.size()) {
        s_->not_full.wait(lk, [&] { return !s_->receiver || s_->items.size() < s_->capacity; });
        if (!s_->receiver) {
          items.clear();
          return false;
        }
        const bool was_empty = s_->items.empty();
        while (i < items.size() && s_->items.size() < s_->capacity) s_->items.push_back(std::move(items[i++]));
        if (s_->items.size() > s_->high_water) s_->high_water = s_->items.size();
        if (was_empty) s_->not_empty.notify_one();
      }
      items.clear();
      return true;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    void attach() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
    void detach() {
      if (!s_) return;
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) s_->not_empty.notify_all();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next item; nothing once every sender is gone and the channel is empty.
    std::optional<T> recv() {
      std::unique_lock lk(s_->mu);
      s_->not_empty.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      // Only senders that found the channel full can be waiting.
      if (s_->items.size() + 1 == s_->capacity) s_->not_full.notify_all();
      return item;
    }
    // Waits for at least one item and moves out up to `max` in order; false
    // (and nothing moved) once every sender is gone and nothing is left.
    bool recv_batch(std::vector<T>& out, std::size_t max) {
      std::unique_lock lk(s_->mu);
      s_->not_empty.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return false;
      const bool was_full = s_->items.size() >= s_->capacity;
      for (std::size_t n = 0; n < max && !s_->items.empty(); ++n) {
        out.push_back(std::move(s_->items.front()));
        s_->items.pop_front();
      }
      if (was_full) s_->not_full.notify_all();
      return true;
    }
    // The next item if one is waiting now.
    std::optional<T> try_recv() {
      std::lock_guard lk(s_->mu);
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      if (s_->items.size() + 1 == s_->capacity) s_->not_full.notify_all();
      return item;
    }
    std::size_t queued() const {
      std::lock_guard lk(s_->mu);
      return s_->items.size();
    }
    std::size_t high_water() const {
      std::lock_guard lk(s_->mu);
      return s_->high_water;
    }

   private:
    void close() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        s_->receiver = false;
        s_->items.clear();
      }
      s_->not_full.notify_all();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>();
    s->capacity = capacity == 0 ? 1 : capacity;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace halm::photos
