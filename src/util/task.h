#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "util/clock.h"

namespace qv {

template <typename T>
class Task;

namespace detail {

// What every task's promise holds, whatever it returns.
struct TaskPromiseBase {
  // Cleared when the frame goes away, so that a late callback does not
  // resume a destroyed coroutine.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Set when another task awaits this one: it resumes when this one ends.
  std::coroutine_handle<> awaiter;
  // Set when a group owns this task: the group forgets and destroys it.
  std::function<void()> onDone;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    // Returns void, so that the frame may be destroyed in here: the
    // awaiter destroys it once it has taken the result, the group at once.
    // The awaiter resumes on this stack, so a loop that awaits many tasks
    // which finish without suspending grows the stack (GCC 12 makes no
    // tail call of a returned handle either): flows have a few steps.
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> h) noexcept {
      auto& promise = h.promise();
      if (promise.awaiter) {
        promise.awaiter.resume();
        return;
      }
      auto done = std::move(promise.onDone);
      if (done) {
        done();
      } else {
        h.destroy();
      }
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  // Flows report failures by value; an exception escaping one is a bug.
  void unhandled_exception() noexcept { std::terminate(); }
  ~TaskPromiseBase() { *alive = false; }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  void return_value(T result) { value.emplace(std::move(result)); }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

// A coroutine that flows which wait for a script, the page or a timer use to
// read as a list of steps. Lazy: nothing runs until a group owns it
// (TaskGroup::spawn, a Task<void> only) or another task awaits it
// (`T value = co_await step();`, once). An awaited task belongs to the frame
// that awaits it: when that frame is destroyed (its group went), so is the
// awaited one, and a late callback finds neither.
template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  Handle release() { return std::exchange(handle_, {}); }

  // Awaiting starts the task; the awaiting one resumes with its result.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().awaiter = awaiting;
    return handle_;
  }
  T await_resume() {
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return std::move(*handle_.promise().value);
    }
  }

 private:
  friend promise_type;
  explicit Task(Handle h) : handle_(h) {}
  Handle handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

// Owns running tasks. Destroying the group destroys every frame that is still
// suspended, so a task never runs on after the object whose members it uses.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    auto frames = std::move(running_);
    for (auto& [address, h] : frames) h.destroy();
  }

  void spawn(Task<> task) {
    auto h = task.release();
    running_.emplace(h.address(), h);
    h.promise().onDone = [this, h] {
      running_.erase(h.address());
      h.destroy();
    };
    h.resume();
  }

  std::size_t size() const { return running_.size(); }

 private:
  std::unordered_map<void*, Task<>::Handle> running_;
};

// Awaits an operation that reports once through a callback. The starter gets
// the callback to hand to the operation; a result that arrives after the
// awaiting task was destroyed is dropped.
template <typename T>
class CallbackAwaiter {
 public:
  using Done = std::function<void(T)>;
  using Starter = std::function<void(Done)>;

  explicit CallbackAwaiter(Starter start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }

  template <typename Promise>
  bool await_suspend(std::coroutine_handle<Promise> h) {
    state_ = std::make_shared<State>();
    state_->handle = h;
    state_->alive = h.promise().alive;
    auto start = std::move(start_);
    start([state = state_](T value) {
      if (state->done) return;
      state->done = true;
      state->value.emplace(std::move(value));
      if (!state->suspended) return;  // finished inside start(): no resume needed
      auto alive = state->alive.lock();
      if (alive && *alive) state->handle.resume();
    });
    if (state_->done) return false;
    state_->suspended = true;
    return true;
  }

  T await_resume() { return std::move(*state_->value); }

 private:
  struct State {
    std::coroutine_handle<> handle;
    std::weak_ptr<bool> alive;
    std::optional<T> value;
    bool done = false;
    bool suspended = false;
  };
  Starter start_;
  std::shared_ptr<State> state_;
};

// The starter runs at once, inside the co_await, so it may capture the
// task's locals by reference.
//
// Workaround: it must capture nothing that needs destroying. GCC before 13
// destroys a temporary in a co_await operand twice when it owns something
// (GCC bug 100611, https://gcc.gnu.org/bugzilla/show_bug.cgi?id=100611): a
// lambda that captures a std::string or a std::function there is freed twice.
// Debian 12's GCC 12.2 still does; clang does not. The static_assert keeps
// such a starter from compiling. Remove it (and let starters own captures)
// once the oldest compiler the project builds with is GCC 13.
template <typename T, typename Start>
CallbackAwaiter<T> awaitCallback(Start start) {
  static_assert(std::is_trivially_destructible_v<Start>,
                "capture only `this` and references in a starter");
  return CallbackAwaiter<T>(typename CallbackAwaiter<T>::Starter(start));
}

// Suspends the task for the given time on the clock.
inline CallbackAwaiter<bool> sleepFor(Clock& clock, double seconds) {
  return CallbackAwaiter<bool>([&clock, seconds](std::function<void(bool)> done) {
    clock.after(seconds, [done = std::move(done)] { done(true); });
  });
}

}  // namespace qv
