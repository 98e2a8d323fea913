// The staking queries: one staker's record, the validator snapshot of a
// height, and the legacy validator set with its summary. Amounts are
// quantities; the counts missedBlocks, power and validatorCount are plain
// JSON numbers.

#include <string>
#include <utility>

#include "server_methods.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/rpc/hexfmt.hpp"

namespace tessaril_rpc::server::detail {

MethodResult tessaril_get_stake(const Chain& chain, const Params& params) {
    auto p = read_positional(params_value(params), ADDRESS);
    if (!p) return error_result(p.error());
    auto address = hexfmt::parse_address(p->string(0));
    if (!address) return error_result(invalid_params(address.error().message()));
    auto stake = chain.state().get_stake(*address);
    if (!stake) return error_result(internal(stake.error().message()));
    // A staker without a record reads as the empty record.
    const tessaril_types::StakeInfo info = stake->value_or(tessaril_types::StakeInfo{});
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("consensusPubkey");
    if (info.consensus_pubkey)
        w.string(hexfmt::data(info.consensus_pubkey->bytes));
    else
        w.null();
    w.key("jailed");
    w.boolean(info.jailed);
    w.key("missedBlocks");
    w.u64(info.missed_blocks);
    w.key("staked");
    w.string(hexfmt::quantity(info.staked));
    w.key("unbonding");
    w.string(hexfmt::quantity(info.unbonding_amount));
    w.end_object();
    return raw_result(std::move(out));
}

MethodResult tessaril_get_validator_snapshot(const Chain& chain, const Params& params) {
    auto p = read_positional(params_value(params), HEIGHT);
    if (!p) return error_result(p.error());
    auto snapshot = chain.validator_snapshot(p->height(0));
    if (!snapshot) return error_result(internal(snapshot.error().message()));
    if (!*snapshot) return jsonrpc::MethodValue(json::Value());
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& entry : **snapshot) {
        w.begin_object();
        w.key("power");
        w.u64(entry.power);
        w.key("pubkey");
        w.string(hexfmt::data(entry.pubkey.bytes));
        w.end_object();
    }
    w.end_array();
    return raw_result(std::move(out));
}

MethodResult tessaril_get_validators(const Chain& chain, const Params&) {
    const auto set = chain.validators();
    std::string out;
    json::Writer w(out);
    w.begin_array();
    // The set's map is ordered by address bytes, which is the order of the
    // lower-case hex texts.
    for (const auto& [address, stake] : set.stakes()) {
        w.begin_object();
        w.key("address");
        w.string(hexfmt::data(address.bytes));
        w.key("stake");
        w.string(hexfmt::quantity(stake));
        w.end_object();
    }
    w.end_array();
    return raw_result(std::move(out));
}

MethodResult tessaril_staking_info(const Chain& chain, const Params&) {
    const auto set = chain.validators();
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("totalStake");
    w.string(hexfmt::quantity(set.total_stake()));
    w.key("validatorCount");
    w.u64(set.size());
    w.end_object();
    return raw_result(std::move(out));
}

}  // namespace tessaril_rpc::server::detail
