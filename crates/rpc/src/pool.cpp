// Transaction submission and the pool's two views. Submission only reads,
// decodes and hashes; admission and its checks are the pool's, through the
// chain handle, which also wakes the producer and forwards to the gossip
// network.

#include <map>
#include <string>
#include <utility>

#include "server_methods.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/rpc/hexfmt.hpp"
#include "tessaril/rpc/serialize.hpp"
#include "tessaril/types/raw_decode.hpp"

namespace tessaril_rpc::server::detail {
namespace {

/// Sender text → nonce as a decimal string → transaction object text. Both
/// levels are byte-ordered, as every object is written ("10" before "9").
using PoolGroup = std::map<std::string, std::map<std::string, std::string>>;

void write_group(json::Writer& w, const PoolGroup& group) {
    w.begin_object();
    for (const auto& [sender, txs] : group) {
        w.key(sender);
        w.begin_object();
        for (const auto& [nonce, tx] : txs) {
            w.key(nonce);
            w.raw(tx);
        }
        w.end_object();
    }
    w.end_object();
}

}  // namespace

MethodResult eth_send_raw_transaction(const Chain& chain, const Params& params) {
    auto p = read_positional(params_value(params), RAW_TX);
    if (!p) return error_result(p.error());
    auto raw = hexfmt::parse_data(p->string(0));
    if (!raw) return error_result(invalid_params(raw.error().message()));
    auto tx = tessaril_types::raw_decode::decode_raw_transaction(*raw);
    if (!tx) return error_result(invalid_params("decode: " + tx.error().message()));
    // The hash answered is the one of the envelope as decoded, taken before
    // the pool sees the transaction.
    const auto hash = tx->hash();
    auto admitted = chain.submit_transaction(std::move(*tx));
    if (!admitted) return error_result(invalid_params("rejected: " + admitted.error().message()));
    return text_result(hexfmt::data(hash.bytes));
}

MethodResult txpool_content(const Chain& chain, const Params&) {
    PoolGroup pending, queued;
    for (const auto& entry : chain.mempool()->entries()) {
        PoolGroup& group = entry.pending ? pending : queued;
        // A later entry with the same sender and nonce replaces the earlier one.
        group[hexfmt::data(entry.sender.bytes)][std::to_string(entry.tx.nonce)] = serialize::tx_to_json(entry.tx);
    }
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("pending");
    write_group(w, pending);
    w.key("queued");
    write_group(w, queued);
    w.end_object();
    return raw_result(std::move(out));
}

MethodResult txpool_status(const Chain& chain, const Params&) {
    std::uint64_t pending = 0, total = 0;
    for (const auto& entry : chain.mempool()->entries()) {
        ++total;
        if (entry.pending) ++pending;
    }
    json::Value::Object o;
    o.push_back({"pending", json::Value(hexfmt::quantity(pending))});
    o.push_back({"queued", json::Value(hexfmt::quantity(total - pending))});
    return jsonrpc::MethodValue(json::Value(std::move(o)));
}

}  // namespace tessaril_rpc::server::detail
