#include "tessaril/rpc/filters.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "handler.hpp"
#include "tessaril/check.hpp"
#include "tessaril/rpc/error.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/logs.hpp"
#include "tessaril/rpc/params.hpp"
#include "tessaril/runtime/random.hpp"
#include "tessaril/storage/blockstore.hpp"
#include "tessaril/types/block.hpp"

namespace tessaril_rpc::filters {
namespace {

namespace jsonrpc = tessaril::jsonrpc;
namespace json = tessaril::json;
using logs::Filter;
using logs::LogList;
using server::RpcError;
using Instant = std::chrono::steady_clock::time_point;
template <class T>
using RpcResult = tessaril::Result<T, RpcError>;

constexpr std::uint64_t ID_MASK = (std::uint64_t{1} << 63) - 1;

RpcError filter_not_found() { return RpcError{server::SERVER_CODE, "filter not found", std::nullopt}; }

template <class... P>
std::string cat(const P&... parts) {
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

RpcResult<std::uint64_t> head_number(const Chain& chain) {
    auto head = chain.head_number();
    if (!head) return server::internal(head.error().message());
    return *head;
}

RpcResult<std::uint64_t> filter_id(const jsonrpc::Params& params) {
    auto p = TESSARIL_TRY(server::read_positional(server::detail::params_value(params), server::FILTER_ID));
    auto id = hexfmt::parse_quantity(p.string(0));
    if (!id) return server::invalid_params(id.error().message());
    return *id;
}

bool has_conditions(const Filter& filter) noexcept { return !filter.addresses.empty() || !filter.topics.empty(); }

RpcError too_large(std::size_t max_bytes) {
    return RpcError{jsonrpc::codes::RESPONSE_TOO_LARGE,
                    cat("response too large, the limit is ", std::to_string(max_bytes), " bytes"), std::nullopt};
}

// The server would replace an answer above its response limit by this same
// error; stopping the scan there keeps a query over blocks with large log
// data from building gigabytes first. No limit when `max_bytes` is 0.
RpcResult<void> check_size(const LogList& results, std::size_t max_bytes) {
    if (max_bytes == 0 || results.text_size() <= max_bytes) return {};
    return too_large(max_bytes);
}

// The "logs_bloom" of the header of the block stored under `hash`, read from
// the stored text without decoding the transactions; none when the block
// cannot be read or its text is not what the block writer writes.
std::optional<tessaril_types::LogsBloom> stored_header_bloom(const Chain& chain, const tessaril_types::Bytes32& hash) {
    auto stored = chain.blocks().database().get(tessaril_storage::blockstore::BLOCKS_CF, hash.bytes);
    if (!stored || !*stored) return std::nullopt;
    const auto& bytes = **stored;
    json::Reader r(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto seek = [&r](std::string_view wanted) -> bool {
        for (;;) {
            auto more = r.has_next_key();
            if (!more || !*more) return false;
            auto key = r.read_key();
            if (!key) return false;
            const bool found = *key == wanted;
            if (!r.read_colon()) return false;
            if (found) return true;
            if (!r.skip_value()) return false;
        }
    };
    if (!r.begin_object() || !seek("header") || !r.begin_object() || !seek("logs_bloom")) return std::nullopt;
    tessaril_types::LogsBloom bloom;
    if (!tessaril_types::read_value(r, bloom)) return std::nullopt;
    return bloom;
}

// The canonical blocks from..=to, each block's receipts matched against
// `filter`; no partial answer on a failure.
//
// A filter with conditions first reads the header's bloom, which the chain
// checks against the receipts of every block it stores: a block it rules
// out holds no match, and its receipts (usually the bigger read, and a full
// decode) are skipped. Where the bloom cannot be read the receipts decide.
// A bloom read costs about a third of a receipts read, so once a window of
// blocks shows the blooms skipping fewer than a quarter of them, the rest of
// the range goes straight to the receipts.
RpcResult<LogList> logs_between(const Chain& chain, const Filter& filter, std::uint64_t from, std::uint64_t to,
                                std::size_t max_bytes) {
    constexpr unsigned WINDOW = 64;
    constexpr unsigned MIN_SKIPPED = WINDOW / 4;
    LogList results;
    const auto& blocks = chain.blocks();
    bool precheck = has_conditions(filter);
    unsigned checked = 0;
    unsigned skipped = 0;
    auto scan = [&](std::uint64_t n) -> RpcResult<void> {
        auto hash = blocks.canonical_hash(n);
        if (!hash) return server::internal(hash.error().message());
        if (!*hash) return {};
        if (precheck) {
            const auto bloom = stored_header_bloom(chain, **hash);
            const bool skip = bloom && !logs::bloom_may_match(*bloom, filter);
            skipped += skip ? 1 : 0;
            if (++checked == WINDOW) {
                precheck = skipped >= MIN_SKIPPED;
                checked = skipped = 0;
            }
            if (skip) return {};
        }
        auto receipts = blocks.get_receipts(**hash);
        if (!receipts) return server::internal(receipts.error().message());
        if (!logs::has_logs(*receipts)) return {};
        TESSARIL_TRY(logs::block_logs(filter, *receipts, **hash, n, results));
        return check_size(results, max_bytes);
    };
    for (std::uint64_t n = from;; ++n) {
        TESSARIL_TRY(scan(n));
        if (n == to) break;  // to may be the largest number
    }
    return results;
}

RpcResult<LogList> logs_of_block_hash(const Chain& chain, const Filter& filter, const tessaril_types::Bytes32& hash,
                                      std::size_t max_bytes) {
    const auto& blocks = chain.blocks();
    auto block = blocks.get_block_by_hash(hash);
    if (!block) return server::internal(block.error().message());
    if (!*block) return server::invalid_params("unknown block");
    LogList results;
    // The header's bloom covers every log of the block's receipts: when it
    // rules the filter out, the receipts need not be read.
    if (!logs::bloom_may_match((*block)->header.logs_bloom, filter)) return results;
    auto receipts = blocks.get_receipts(hash);
    if (!receipts) return server::internal(receipts.error().message());
    TESSARIL_TRY(logs::block_logs(filter, *receipts, hash, (*block)->header.number, results));
    TESSARIL_TRY(check_size(results, max_bytes));
    return results;
}

RpcResult<LogList> get_logs(const Chain& chain, const jsonrpc::Params& params, std::size_t max_bytes) {
    auto p = TESSARIL_TRY(server::read_positional(server::detail::params_value(params), server::FILTER));
    auto query = TESSARIL_TRY(logs::parse_log_query(p.value(0)));
    if (query.block_hash) return logs_of_block_hash(chain, query.filter, *query.block_hash, max_bytes);
    const std::uint64_t head = TESSARIL_TRY(head_number(chain));
    auto at_head = [head]() -> tessaril::Result<std::uint64_t, std::string> { return head; };
    auto from = server::resolve_block_tag(query.from_block, at_head);
    if (!from) return server::invalid_params(from.error());
    auto to = server::resolve_block_tag(query.to_block, at_head);
    if (!to) return server::invalid_params(to.error());
    const std::uint64_t last = std::min(*to, head);
    if (last < *from) return LogList{};
    TESSARIL_TRY(logs::check_range(*from, last));
    return logs_between(chain, query.filter, *from, last, max_bytes);
}

jsonrpc::MethodResult answer(RpcResult<LogList> r) {
    if (!r) return server::to_error_object(r.error());
    return jsonrpc::MethodValue(jsonrpc::RawJson{r->to_json()});
}

struct LogsKind {
    std::optional<std::uint64_t> from;
    std::optional<std::uint64_t> to;
    Filter filter;
};
struct BlocksKind {};

struct Installed {
    std::variant<LogsKind, BlocksKind> kind;
    Instant last_poll;
    std::uint64_t next_block = 0;
};

// The process's polling filters. Every member takes the lock for a bounded
// map operation only.
class Registry {
public:
    explicit Registry(Options options) : m_options(std::move(options)) {
        if (!m_options.now) m_options.now = [] { return std::chrono::steady_clock::now(); };
        if (!m_options.random) m_options.random = [] { return tessaril::runtime::thread_rng().next_u64(); };
    }

    std::uint64_t install(std::variant<LogsKind, BlocksKind> kind, std::uint64_t head) {
        std::lock_guard lock(m_mutex);
        const Instant now = m_options.now();
        std::erase_if(m_filters, [&](const auto& entry) { return now - entry.second.last_poll >= IDLE_EXPIRY; });
        while (m_filters.size() >= MAX_FILTERS) {
            auto oldest = std::min_element(m_filters.begin(), m_filters.end(), [](const auto& a, const auto& b) {
                return a.second.last_poll < b.second.last_poll;
            });
            m_filters.erase(oldest);
        }
        std::uint64_t id = 0;
        do {
            id = m_options.random() & ID_MASK;
        } while (m_filters.contains(id));
        const auto* logs_kind = std::get_if<LogsKind>(&kind);
        const std::uint64_t next = logs_kind != nullptr && logs_kind->from ? *logs_kind->from : head + 1;
        m_filters.emplace(id, Installed{std::move(kind), now, next});
        return id;
    }

    bool uninstall(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        return m_filters.erase(id) != 0;
    }

    /// Under the lock: refreshes the filter's idle time and hands it to `f`,
    /// or answers "filter not found".
    template <class F>
    auto with_filter(std::uint64_t id, F&& f) -> decltype(f(std::declval<Installed&>())) {
        std::lock_guard lock(m_mutex);
        auto it = m_filters.find(id);
        if (it == m_filters.end()) return filter_not_found();
        it->second.last_poll = m_options.now();
        return f(it->second);
    }

    /// Sets the cursor back to `start` after a failed poll, unless another
    /// poll moved it on since (its range is then that poll's to answer).
    void restore_cursor(std::uint64_t id, std::uint64_t moved_to, std::uint64_t start) {
        std::lock_guard lock(m_mutex);
        auto it = m_filters.find(id);
        if (it != m_filters.end() && it->second.next_block == moved_to) it->second.next_block = start;
    }

private:
    Options m_options;
    std::mutex m_mutex;
    std::map<std::uint64_t, Installed> m_filters;
};

// fromBlock/toBlock of eth_newFilter: "latest", "pending" or no string at
// all leave the bound open; other tags resolve now.
RpcResult<std::optional<std::uint64_t>> open_bound(const json::Value& filter, std::string_view key,
                                                   std::uint64_t head) {
    const auto* v = filter.as_object() != nullptr ? filter.find(key) : nullptr;
    const auto* text = v != nullptr ? v->as_string() : nullptr;
    if (text == nullptr || *text == "latest" || *text == "pending") return std::optional<std::uint64_t>{};
    auto n = server::resolve_block_tag(*text, [head]() -> tessaril::Result<std::uint64_t, std::string> {
        return head;
    });
    if (!n) return server::invalid_params(n.error());
    return std::optional<std::uint64_t>(*n);
}

RpcResult<std::uint64_t> new_filter(Registry& registry, const Chain& chain, const jsonrpc::Params& params) {
    auto p = TESSARIL_TRY(server::read_positional(server::detail::params_value(params), server::FILTER));
    const json::Value& value = p.value(0);
    auto filter = Filter::parse(value);
    if (!filter) return server::invalid_params(filter.error());
    const std::uint64_t head = TESSARIL_TRY(head_number(chain));
    auto from = TESSARIL_TRY(open_bound(value, "fromBlock", head));
    auto to = TESSARIL_TRY(open_bound(value, "toBlock", head));
    if (from && head >= *from && head - *from >= MAX_LOOK_BACK)
        return server::limit_exceeded("fromBlock more than 10000 blocks back");
    return registry.install(LogsKind{from, to, std::move(filter).value()}, head);
}

// What one poll took from a filter under the lock.
struct Poll {
    std::uint64_t start = 0;
    std::uint64_t last = 0;     // the range is start..=last; empty when last < start
    std::uint64_t moved_to = 0; // the cursor as this poll left it
    std::optional<Filter> filter;  // none for a block filter
};

RpcResult<std::string> filter_changes(Registry& registry, const Chain& chain, const jsonrpc::Params& params,
                                      std::size_t max_bytes) {
    const std::uint64_t id = TESSARIL_TRY(filter_id(params));
    const std::uint64_t head = TESSARIL_TRY(head_number(chain));
    auto poll = TESSARIL_TRY(registry.with_filter(id, [&](Installed& f) -> RpcResult<Poll> {
        Poll p;
        p.start = f.next_block;
        if (const auto* logs_kind = std::get_if<LogsKind>(&f.kind)) {
            const std::uint64_t end = logs_kind->to && *logs_kind->to < head ? *logs_kind->to : head;
            p.last = std::min(end, saturating_add(p.start, BLOCKS_PER_POLL - 1));
            // The cursor moves before the reads, so two polls at once get
            // disjoint ranges.
            f.next_block = std::max(p.start == 0 ? 0 : p.start - 1, p.last) + 1;
            p.filter = logs_kind->filter;
        } else {
            p.last = head;
            f.next_block = head + 1;
        }
        p.moved_to = f.next_block;
        return p;
    }));
    if (poll.last < poll.start) return std::string("[]");

    // A storage failure loses nothing: the blocks are offered again on the
    // next poll. A query over the result cap stays moved past, or it would
    // fail the same way on every poll.
    auto restore_on_storage_error = [&](const RpcError& e) {
        if (e.code == server::INTERNAL_CODE) registry.restore_cursor(id, poll.moved_to, poll.start);
        return e;
    };
    if (poll.filter) {
        auto found = logs_between(chain, *poll.filter, poll.start, poll.last, max_bytes);
        if (!found) return restore_on_storage_error(found.error());
        return found->to_json();
    }
    std::string out = "[";
    const auto& blocks = chain.blocks();
    char text[2 + 2 * 32];
    for (std::uint64_t n = poll.start;; ++n) {
        auto hash = blocks.canonical_hash(n);
        if (!hash) return restore_on_storage_error(server::internal(hash.error().message()));
        if (*hash) {
            if (out.size() > 1) out += ',';
            hexfmt::write_data(text, (*hash)->bytes);
            out += '"';
            out.append(text, sizeof text);
            out += '"';
            if (max_bytes != 0 && out.size() + 1 > max_bytes)
                return too_large(max_bytes);
        }
        if (n == poll.last) break;
    }
    out += ']';
    return out;
}

RpcResult<LogList> filter_logs(Registry& registry, const Chain& chain, const jsonrpc::Params& params,
                               std::size_t max_bytes) {
    const std::uint64_t id = TESSARIL_TRY(filter_id(params));
    const std::uint64_t head = TESSARIL_TRY(head_number(chain));
    auto poll = TESSARIL_TRY(registry.with_filter(id, [&](Installed& f) -> RpcResult<Poll> {
        const auto* logs_kind = std::get_if<LogsKind>(&f.kind);
        if (logs_kind == nullptr) return server::invalid_params("not a log filter");
        Poll p;
        p.start = logs_kind->from.value_or(head);
        p.last = logs_kind->to && *logs_kind->to < head ? *logs_kind->to : head;
        p.filter = logs_kind->filter;
        return p;
    }));
    if (poll.last < poll.start) return LogList{};
    if (poll.last - poll.start >= logs::MAX_BLOCK_RANGE)
        return server::limit_exceeded("block range larger than 10000");
    return logs_between(chain, *poll.filter, poll.start, poll.last, max_bytes);
}

template <class T>
jsonrpc::MethodResult answer_quantity(RpcResult<T> r) {
    if (!r) return server::to_error_object(r.error());
    return jsonrpc::MethodValue(json::Value(hexfmt::quantity(*r)));
}

}  // namespace

void register_methods(jsonrpc::MethodTable& table, const Chain& chain) { register_methods(table, chain, Options{}); }

void register_methods(jsonrpc::MethodTable& table, const Chain& chain, Options options) {
    auto registry = std::make_shared<Registry>(std::move(options));
    auto ok = [](tessaril::Result<void, jsonrpc::ServerError> r) {
        // The six names belong to nothing else in the node's table.
        TESSARIL_CHECK(r.has_value());
    };
    ok(table.register_blocking_method("eth_getLogs",
                                      [chain](const jsonrpc::Params& p, const jsonrpc::CallContext& ctx) {
                                          return answer(get_logs(chain, p, ctx.max_response_bytes()));
                                      }));
    ok(table.register_method("eth_newFilter", [chain, registry](const jsonrpc::Params& p, const jsonrpc::CallContext&) {
        return answer_quantity(new_filter(*registry, chain, p));
    }));
    ok(table.register_method("eth_newBlockFilter",
                             [chain, registry](const jsonrpc::Params&, const jsonrpc::CallContext&) {
                                 auto head = head_number(chain);
                                 if (!head) return answer_quantity(RpcResult<std::uint64_t>(head.error()));
                                 return answer_quantity(
                                     RpcResult<std::uint64_t>(registry->install(BlocksKind{}, *head)));
                             }));
    ok(table.register_method("eth_uninstallFilter",
                             [registry](const jsonrpc::Params& p, const jsonrpc::CallContext&) -> jsonrpc::MethodResult {
                                 auto id = filter_id(p);
                                 if (!id) return server::to_error_object(id.error());
                                 return jsonrpc::MethodValue(json::Value(registry->uninstall(*id)));
                             }));
    ok(table.register_blocking_method(
        "eth_getFilterChanges",
        [chain, registry](const jsonrpc::Params& p, const jsonrpc::CallContext& ctx) -> jsonrpc::MethodResult {
            auto r = filter_changes(*registry, chain, p, ctx.max_response_bytes());
            if (!r) return server::to_error_object(r.error());
            return jsonrpc::MethodValue(jsonrpc::RawJson{std::move(r).value()});
        }));
    ok(table.register_blocking_method("eth_getFilterLogs",
                                      [chain, registry](const jsonrpc::Params& p, const jsonrpc::CallContext& ctx) {
                                          return answer(filter_logs(*registry, chain, p, ctx.max_response_bytes()));
                                      }));
}

}  // namespace tessaril_rpc::filters
