#pragma once
// Synchronous effect coroutines for pure state machines.
//
// A `Co<Effect, Resume, Out>` is one run of a body that never acts itself: it
// yields an `Effect`, is suspended, and continues with the `Resume` its driver
// answers. Nested `Step<T>` coroutines yield on the same run.
//
//   using Core = coro::Co<Effect, Resume, Result<void, Error>>;
//   template <class T> using Step = Core::Step<T>;
//
//   Step<bool> verify(Signed s) {
//       Resume r = co_yield Effect::verify(s);      // suspends the whole run
//       co_return r.is_valid();
//   }
//   Core handle_input(State& state, Input in) {
//       if (!co_await verify(in.msg)) co_return Error::InvalidSignature;
//       co_return {};
//   }
//
//   Core run = handle_input(state, input);
//   const Effect* e = run.resume(Resume::Start);    // starts the body
//   while (e) e = run.resume(perform(*e));          // one resume per effect
//   auto result = std::move(run).result();
//
// Driving: every coroutine of a run returns control to `resume`, which keeps
// the suspended callers on an explicit stack and resumes the top one. So the
// machine stack stays flat however deep the steps nest or however many steps
// complete in a row; handing control from frame to frame directly would grow
// the machine stack at -O0, where the compiler does not turn the transfer into
// a tail call.
//
// Lifetime: the `Co` owns its frames. Destroying it while suspended destroys
// every frame of the run, innermost included. Bodies start lazily, on the
// first `resume`; a `Step` starts when it is awaited.
//
// Thread safety: a run is a plain object; drive it from one thread at a time.
//
// Compiler caveat (gcc 12): an aggregate temporary inside a co_yield or
// co_await expression, such as `co_yield Effect{...}` or
// `co_await step(Input{...})` for an aggregate with a std::string member, is
// destroyed twice. Give such types a constructor or name the value first.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessaril/check.hpp"

namespace tessaril::coro {

namespace detail {

template <class Effect, class Resume>
struct RunState {
    std::vector<std::coroutine_handle<>> stack;  // innermost frame last; frames are owned elsewhere
    std::optional<Effect> effect;                // the effect of the current suspension
    std::optional<Resume> resume;                // the answer the suspended frame takes
    bool yielded = false;
};

template <class Effect, class Resume>
struct PromiseBase {
    RunState<Effect, Resume>* run = nullptr;
    std::exception_ptr error;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    struct YieldAwaiter {
        RunState<Effect, Resume>* run;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept { run->yielded = true; }
        Resume await_resume() const {
            TESSARIL_CHECK(run->resume.has_value());
            Resume r = std::move(*run->resume);
            run->resume.reset();
            return r;
        }
    };

    // By value: the effect is moved into the run before the frame suspends.
    YieldAwaiter yield_value(Effect effect) {
        run->effect.emplace(std::move(effect));
        return YieldAwaiter{run};
    }
};

template <class T>
struct ValueSlot {
    std::optional<T> value;
    void return_value(T v) { value.emplace(std::move(v)); }
    T take() { return std::move(*value); }
};

template <>
struct ValueSlot<void> {
    void return_void() noexcept {}
    void take() noexcept {}
};

}  // namespace detail

template <class Effect, class Resume, class T>
class BasicStep;

/// One run of an effect coroutine whose body returns `Out`.
template <class Effect, class Resume, class Out = void>
class [[nodiscard]] Co {
public:
    /// A nested coroutine of this run: lazily started, awaited once with
    /// `co_await`, it yields on the run that awaits it.
    template <class T>
    using Step = BasicStep<Effect, Resume, T>;

    struct promise_type : detail::PromiseBase<Effect, Resume>, detail::ValueSlot<Out> {
        detail::RunState<Effect, Resume> state;
        promise_type() { this->run = &state; }
        Co get_return_object() { return Co(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };

    Co(Co&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    Co& operator=(Co&& other) noexcept {
        if (this != &other) {
            destroy();
            m_handle = std::exchange(other.m_handle, {});
        }
        return *this;
    }
    Co(const Co&) = delete;
    Co& operator=(const Co&) = delete;
    ~Co() { destroy(); }

    /// Runs the body to its next yield or to its end. The first call starts the
    /// body and its value is not inspected; every later call answers the
    /// pending effect. Returns the new pending effect, or nullptr once the body
    /// has finished. An exception escaping the body is rethrown here.
    const Effect* resume(Resume value) {
        TESSARIL_CHECK(m_handle && !m_handle.done());
        auto& st = m_handle.promise().state;
        if (!m_started) {
            m_started = true;
            st.stack.reserve(8);  // a typical nesting depth in one allocation
            st.stack.push_back(m_handle);
        } else {
            TESSARIL_CHECK(st.effect.has_value());
            st.resume.emplace(std::move(value));
        }
        st.effect.reset();
        while (!st.stack.empty()) {
            std::coroutine_handle<> top = st.stack.back();
            st.yielded = false;
            top.resume();
            if (st.yielded) return &*st.effect;
            // Either `top` awaited a child (now on the stack), or it finished
            // and its caller takes over on the next pass.
            if (top.done()) st.stack.pop_back();
        }
        if (m_handle.promise().error) std::rethrow_exception(m_handle.promise().error);
        return nullptr;
    }

    /// The pending effect, or nullptr when none is pending.
    [[nodiscard]] const Effect* effect() const {
        const auto& st = m_handle.promise().state;
        return st.effect ? &*st.effect : nullptr;
    }

    /// True once the body has returned.
    [[nodiscard]] bool done() const noexcept { return m_handle && m_handle.done(); }

    /// The body's result; only once `done()`.
    template <class U = Out>
        requires(!std::is_void_v<U>)
    [[nodiscard]] U result() && {
        TESSARIL_CHECK(done());
        return m_handle.promise().take();
    }

private:
    explicit Co(std::coroutine_handle<promise_type> h) : m_handle(h) {}
    void destroy() noexcept {
        // The outermost frame owns the awaited child in its suspended await
        // expression, which owns its own child, and so on down the run.
        if (m_handle) m_handle.destroy();
        m_handle = {};
    }

    std::coroutine_handle<promise_type> m_handle;
    bool m_started = false;
};

template <class Effect, class Resume, class T>
class [[nodiscard]] BasicStep {
public:
    struct promise_type : detail::PromiseBase<Effect, Resume>, detail::ValueSlot<T> {
        BasicStep get_return_object() {
            return BasicStep(std::coroutine_handle<promise_type>::from_promise(*this));
        }
    };

    BasicStep(BasicStep&& other) noexcept : m_handle(std::exchange(other.m_handle, {})) {}
    BasicStep& operator=(BasicStep&&) = delete;
    BasicStep(const BasicStep&) = delete;
    ~BasicStep() {
        if (m_handle) m_handle.destroy();
    }

    bool await_ready() const noexcept { return false; }

    template <class CallerPromise>
        requires std::is_base_of_v<detail::PromiseBase<Effect, Resume>, CallerPromise>
    void await_suspend(std::coroutine_handle<CallerPromise> caller) noexcept {
        auto* run = caller.promise().run;
        m_handle.promise().run = run;
        run->stack.push_back(m_handle);  // the driver resumes it next
    }

    T await_resume() {
        auto& p = m_handle.promise();
        if (p.error) std::rethrow_exception(p.error);
        return p.take();
    }

private:
    explicit BasicStep(std::coroutine_handle<promise_type> h) : m_handle(h) {}
    std::coroutine_handle<promise_type> m_handle;
};

}  // namespace tessaril::coro
