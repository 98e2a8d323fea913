#pragma once
// The WAL actor: the engine's only door to the write-ahead log. Its start
// opens the log and starts the writer thread; afterwards each message
// becomes one request to the thread, and the actor answers only once the
// thread has, so requests reach the file one at a time and in order.
//
//   auto wal = co_await wal::spawn<Ctx>(rt, path, ProtobufCodec{});   // fails with the open's error
//   auto entries = co_await actor::call<ReplayReply<Ctx>>(wal->ref, [&](auto port) {
//       return wal::Msg<Ctx>{wal::Msg<Ctx>::StartedHeight{h, std::move(port)}};
//   });

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tessaril/actor/actor.hpp"
#include "tessaril/engine/wal/thread.hpp"
#include "tessaril/log.hpp"
#include "tessaril/runtime/in_span.hpp"
#include "tessaril/wal/log.hpp"

namespace qor_rarodadezuva_engine::wal {

namespace ct = qor_rarodadezuva_core_types;
namespace cc = qor_rarodadezuva_core_consensus;
namespace lg = qor_rarodadezuva_wal;
namespace log = tessaril::log;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;

inline constexpr const char* TARGET = "qor_rarodadezuva_engine::wal";

using thread::Reply;
using thread::ReplayList;
using thread::ReplayReply;
using thread::WalError;

template <ct::Context C>
struct Msg {
    struct StartedHeight {
        typename C::Height height;
        actor::ReplyPort<ReplayReply<C>> reply;
    };
    struct Reset {
        typename C::Height height;
        actor::ReplyPort<Reply> reply;
    };
    struct Append {
        typename C::Height height;
        cc::WalEntry<C> entry;
        actor::ReplyPort<Reply> reply;
    };
    struct Flush {
        actor::ReplyPort<Reply> reply;
    };
    struct Dump {};
    std::variant<StartedHeight, Reset, Append, Flush, Dump> msg;
};

template <ct::Context C, class Codec>
class Wal final : public actor::Actor<Msg<C>> {
public:
    using Ref = actor::ActorRef<Msg<C>>;
    using WalMsg = thread::WalMsg<C>;

    /// `open_error` receives the open's error when the start fails.
    Wal(std::filesystem::path path, Codec codec, log::Span span, std::shared_ptr<std::optional<lg::IoError>> open_error)
        : m_path(std::move(path)), m_codec(std::move(codec)), m_span(std::move(span)), m_open_error(std::move(open_error)) {}

    rt::Task<tessaril::Result<void, actor::ActorError>> pre_start(Ref) override {
        const auto span = child_span("wal.pre_start", {});
        const auto entered = span.enter();
        auto opened = lg::Log::open(m_path);
        if (!opened) {
            *m_open_error = opened.error();
            co_return actor::ActorError{opened.error().text};
        }
        TESSARIL_INFO(TARGET, "Opened WAL at {}", m_path.string());
        auto [tx, rx] = rt::mpsc::channel<WalMsg>(thread::CHANNEL_CAPACITY);
        m_tx.emplace(std::move(tx));
        m_thread.emplace(thread::spawn<C>(m_span, std::move(*opened), m_codec, std::move(rx)));
        m_height = typename C::Height{};
        co_return tessaril::Result<void, actor::ActorError>{};
    }

    rt::Task<tessaril::Result<void, actor::ActorError>> handle(Ref, Msg<C> msg) override {
        const typename C::Height h = std::holds_alternative<typename Msg<C>::StartedHeight>(msg.msg)
                                         ? std::get<typename Msg<C>::StartedHeight>(msg.msg).height
                                         : m_height;
        const auto span = child_span("wal", {log::Field{"height", fmt::format("{}", h)}});
        // Entered again at every resumption: the actor may move between threads.
        auto handled = co_await rt::in_span(span, handle_msg(std::move(msg)));
        if (!handled) span.in_scope([&] { TESSARIL_ERROR(TARGET, "Failed to handle WAL message: {}", handled.error()); });
        co_return tessaril::Result<void, actor::ActorError>{};
    }

    rt::Task<void> post_stop(Ref) override {
        const auto span = child_span("wal.post_stop", {log::Field{"height", fmt::format("{}", m_height)}});
        span.in_scope([] { TESSARIL_INFO(TARGET, "Shutting down WAL"); });
        if (m_tx) (void)co_await m_tx->send(WalMsg{typename WalMsg::Shutdown{}});  // a closed channel is fine
    }

    /// The height last started or reset (tests).
    [[nodiscard]] const typename C::Height& height() const noexcept { return m_height; }

private:
    [[nodiscard]] log::Span child_span(std::string_view name, std::vector<log::Field> fields) const {
        if (!log::enabled(log::Level::Info, TARGET)) return log::Span();
        return log::Span::make_child(m_span, log::Level::Info, TARGET, name, std::move(fields));
    }

    // Sends `request` (built around a fresh reply slot) to the thread and
    // waits for its answer, without a time limit.
    template <class R, class Make>
    rt::Task<tessaril::Result<R, std::string>> exchange(Make make) {
        auto [slot, answer] = rt::oneshot::channel<R>();
        if (!m_tx || !co_await m_tx->send(make(std::move(slot)))) co_return std::string("channel closed");
        auto r = co_await answer.recv();
        if (!r) co_return std::string("channel closed");
        co_return std::move(*r);
    }

    template <class R>
    static tessaril::Result<void, std::string> forward(actor::ReplyPort<R>& port, R value) {
        if (!std::move(port).send(std::move(value))) return std::string("Failed to send reply: channel closed");
        return {};
    }

    rt::Task<tessaril::Result<void, std::string>> handle_msg(Msg<C> msg) {
        using M = Msg<C>;
        if (auto* s = std::get_if<typename M::StartedHeight>(&msg.msg)) {
            if (s->height == m_height) {
                TESSARIL_DEBUG(TARGET, "WAL already at height, returning empty entries", log::kv("height", s->height));
                co_return forward(s->reply, ReplayReply<C>(ReplayList<C>{}));
            }
            m_height = s->height;
            auto r = co_await exchange<ReplayReply<C>>([&](auto slot) {
                return WalMsg{typename WalMsg::StartedHeight{s->height, std::move(slot)}};
            });
            if (!r) co_return r.error();
            co_return forward(s->reply, std::move(*r));
        }
        if (auto* s = std::get_if<typename M::Reset>(&msg.msg)) {
            m_height = s->height;
            auto r = co_await exchange<Reply>(
                [&](auto slot) { return WalMsg{typename WalMsg::Reset{s->height, std::move(slot)}}; });
            if (!r) co_return r.error();
            co_return forward(s->reply, std::move(*r));
        }
        if (auto* a = std::get_if<typename M::Append>(&msg.msg)) {
            if (a->height != m_height) {
                TESSARIL_WARN(TARGET, "Ignoring append, mismatched height: {}", cc::debug_string(a->entry),
                              log::kv("wal.height", m_height), log::kv("entry.height", a->height));
                // Reported, not answered as a success: the caller must not
                // take an entry that was never written for a kept one.
                co_return forward(a->reply, Reply(WalError{fmt::format("append for height {} while the log holds height {}",
                                                                       a->height, m_height),
                                                           std::nullopt}));
            }
            auto r = co_await exchange<Reply>(
                [&](auto slot) { return WalMsg{typename WalMsg::Append{std::move(a->entry), std::move(slot)}}; });
            if (!r) co_return r.error();
            co_return forward(a->reply, std::move(*r));
        }
        if (auto* f = std::get_if<typename M::Flush>(&msg.msg)) {
            auto r = co_await exchange<Reply>([&](auto slot) { return WalMsg{typename WalMsg::Flush{std::move(slot)}}; });
            if (!r) co_return r.error();
            co_return forward(f->reply, std::move(*r));
        }
        if (!m_tx || !co_await m_tx->send(WalMsg{typename WalMsg::Dump{}})) co_return std::string("channel closed");
        co_return tessaril::Result<void, std::string>{};
    }

    std::filesystem::path m_path;
    Codec m_codec;
    log::Span m_span;
    std::shared_ptr<std::optional<lg::IoError>> m_open_error;
    typename C::Height m_height{};
    std::optional<rt::mpsc::Sender<WalMsg>> m_tx;
    std::optional<thread::WriterThread> m_thread;
};

/// What a failed spawn reports: the open's I/O error, or the framework's
/// own failure as an error of kind other.
template <ct::Context C>
using SpawnResult = tessaril::Result<actor::Spawned<Msg<C>>, lg::IoError>;

/// Spawns the WAL actor on `path`. The spawn completes after the log has
/// been opened and the writer thread started, and fails with the open's error.
template <ct::Context C, class Codec>
rt::Task<SpawnResult<C>> spawn(rt::Handle runtime, std::filesystem::path path, Codec codec,
                               actor::SpawnOptions options = actor::SpawnOptions()) {
    auto open_error = std::make_shared<std::optional<lg::IoError>>();
    auto span = log::enabled(log::Level::Info, TARGET) ? log::Span::make(log::Level::Info, TARGET, "wal", {}) : log::Span();
    auto spawned = co_await actor::spawn(
        runtime, std::make_unique<Wal<C, Codec>>(std::move(path), std::move(codec), std::move(span), open_error),
        std::move(options));
    if (!spawned) {
        if (*open_error) co_return **open_error;
        co_return lg::IoError{lg::IoError::Kind::Other, spawned.error().message(), 0};
    }
    co_return std::move(*spawned);
}

}  // namespace qor_rarodadezuva_engine::wal
