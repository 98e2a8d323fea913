/*
 * Converts stake records, staking parameters and validator snapshots to and from JSON, and reads a
 * map from address to stake record. Fixed records are read through field tables and written by
 * hand, so key names must agree between each table and its writer. The map has addresses as keys
 * and no table can describe it, so its reader walks the object itself and calls the StakeInfo
 * reader for each value. A StakeInfo leaves some keys out when they hold zero or false, which
 * works only because its table lets them be missing.
 */
#include "tessaril/types/staking.hpp"

namespace tessaril_types::staking {
namespace {

using json::field;
using json::Presence;

// The first four keys are required; the other six may be missing. The last four must stay
// Defaulted, since write_value omits them at zero or false and its own output would otherwise fail
// to read.
constexpr std::array<json::Field<StakeInfo>, 10> STAKE_FIELDS = {
    field<&StakeInfo::staked>("staked"),
    field<&StakeInfo::jailed>("jailed"),
    field<&StakeInfo::unbonding_amount>("unbonding_amount"),
    field<&StakeInfo::unbonding_at>("unbonding_at"),
    field<&StakeInfo::missed_blocks>("missed_blocks", Presence::Defaulted),
    field<&StakeInfo::consensus_pubkey>("consensus_pubkey", Presence::Defaulted),
    field<&StakeInfo::tombstoned>("tombstoned", Presence::Defaulted),
    field<&StakeInfo::jailed_until>("jailed_until", Presence::Defaulted),
    field<&StakeInfo::window_eligible>("window_eligible", Presence::Defaulted),
    field<&StakeInfo::window_signed>("window_signed", Presence::Defaulted),
};

// With each entry Defaulted, an object may name just some of the parameters, or none.
constexpr std::array<json::Field<StakingParams>, 9> PARAMS_FIELDS = {
    field<&StakingParams::liveness_window>("liveness_window", Presence::Defaulted),
    field<&StakingParams::min_signed_pct>("min_signed_pct", Presence::Defaulted),
    field<&StakingParams::min_eligible_blocks>("min_eligible_blocks", Presence::Defaulted),
    field<&StakingParams::downtime_slash_bps>("downtime_slash_bps", Presence::Defaulted),
    field<&StakingParams::double_sign_slash_bps>("double_sign_slash_bps", Presence::Defaulted),
    field<&StakingParams::min_jail_secs>("min_jail_secs", Presence::Defaulted),
    field<&StakingParams::unbonding_secs>("unbonding_secs", Presence::Defaulted),
    field<&StakingParams::max_evidence_age>("max_evidence_age", Presence::Defaulted),
    field<&StakingParams::max_validators>("max_validators", Presence::Defaulted),
};

constexpr std::array<json::Field<ValidatorSnapshotEntry>, 3> ENTRY_FIELDS = {
    field<&ValidatorSnapshotEntry::pubkey>("pubkey"),
    field<&ValidatorSnapshotEntry::power>("power"),
    field<&ValidatorSnapshotEntry::staker>("staker", Presence::Defaulted),
};


void write_u64(json::Writer& w, std::string_view key, std::uint64_t v) {
    w.key(key);
    w.u64(v);
}

}  // namespace

// Tests all ten fields, so a record with nothing staked but one missed block is not empty. A field
// added to StakeInfo belongs here too, or a record holding only that field would pass as empty.
bool StakeInfo::is_empty() const noexcept {
    return staked.is_zero() && !jailed && unbonding_amount.is_zero() && unbonding_at == 0 && missed_blocks == 0 &&
           !consensus_pubkey && !tombstoned && jailed_until == 0 && window_eligible == 0 && window_signed == 0;
}

std::string StakeInfo::serialize() const { return to_json(*this); }

json::Result<StakeInfo> StakeInfo::deserialize(std::string_view text) { return from_json<StakeInfo>(text); }

json::Result<StakingParams> StakingParams::deserialize(std::string_view text) {
    return from_json<StakingParams>(text);
}

std::string StakingParams::serialize() const { return to_json(*this); }

json::Status read_value(json::Reader& r, StakeInfo& out) {
    return json::read_record(r, "struct StakeInfo", STAKE_FIELDS, out);
}
json::Status read_value(json::Reader& r, StakingParams& out) {
    return json::read_record(r, "struct StakingParams", PARAMS_FIELDS, out);
}
json::Status read_value(json::Reader& r, ValidatorSnapshotEntry& out) {
    return json::read_record(r, "struct ValidatorSnapshotEntry", ENTRY_FIELDS, out);
}

void write_value(json::Writer& w, const StakeInfo& v) {
    w.begin_object();
    w.key("staked");
    write_value(w, v.staked);
    w.key("jailed");
    w.boolean(v.jailed);
    w.key("unbonding_amount");
    write_value(w, v.unbonding_amount);
    write_u64(w, "unbonding_at", v.unbonding_at);
    write_u64(w, "missed_blocks", v.missed_blocks);
    w.key("consensus_pubkey");
    // An absent key is written as null, unlike the four fields below, which are left out.
    if (v.consensus_pubkey)
        write_value(w, *v.consensus_pubkey);
    else
        w.null();
    // From here on a key appears only when its value is not the default: a record with
    // jailed_until = 0 has no such key, and one with all four unset ends at consensus_pubkey.
    if (v.tombstoned) {
        w.key("tombstoned");
        w.boolean(true);
    }
    if (v.jailed_until != 0) write_u64(w, "jailed_until", v.jailed_until);
    if (v.window_eligible != 0) write_u64(w, "window_eligible", v.window_eligible);
    if (v.window_signed != 0) write_u64(w, "window_signed", v.window_signed);
    w.end_object();
}

// Writes all nine keys, zeros included, so a stored set of parameters does not depend on the
// defaults in force when it is read back.
void write_value(json::Writer& w, const StakingParams& v) {
    w.begin_object();
    write_u64(w, "liveness_window", v.liveness_window);
    write_u64(w, "min_signed_pct", v.min_signed_pct);
    write_u64(w, "min_eligible_blocks", v.min_eligible_blocks);
    write_u64(w, "downtime_slash_bps", v.downtime_slash_bps);
    write_u64(w, "double_sign_slash_bps", v.double_sign_slash_bps);
    write_u64(w, "min_jail_secs", v.min_jail_secs);
    write_u64(w, "unbonding_secs", v.unbonding_secs);
    write_u64(w, "max_evidence_age", v.max_evidence_age);
    write_u64(w, "max_validators", v.max_validators);
    w.end_object();
}

void write_value(json::Writer& w, const ValidatorSnapshotEntry& v) {
    w.begin_object();
    w.key("pubkey");
    write_value(w, v.pubkey);
    write_u64(w, "power", v.power);
    w.key("staker");
    write_value(w, v.staker);
    w.end_object();
}

// Entries keep the vector's order, and an empty snapshot is an empty array.
std::string serialize_snapshot(const std::vector<ValidatorSnapshotEntry>& entries) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& e : entries) write_value(w, e);
    w.end_array();
    return out;
}

json::Result<std::vector<ValidatorSnapshotEntry>> deserialize_snapshot(std::string_view text) {
    return from_json<std::vector<ValidatorSnapshotEntry>>(text);
}

// Replaces the old contents of the map. Errors inside the loop are kept in inner and break out
// instead of returning, so that end_object runs on each path once the object was opened. After a
// failure the map still holds the entries read before it.
json::Status read_value(json::Reader& r, StakesMap& out) {
    out.clear();
    if (auto s = r.begin_object(); !s) return s;
    json::Status inner;
    for (;;) {
        auto more = r.has_next_key();
        if (!more) {
            inner = std::move(more).error();
            break;
        }
        if (!*more) break;
        // The key is a JSON string holding an address; read it with the
        // address reader so its texts are the usual ones.
        auto key = r.read_key();
        if (!key) {
            inner = std::move(key).error();
            break;
        }
        // read_key hands over the key's text, so it is escaped into JSON again for a second reader
        // that sees nothing but this key.
        std::string quoted;
        json::append_escaped(quoted, *key);
        json::Reader key_reader(quoted);
        AccountAddress address;
        if (inner = read_value(key_reader, address); !inner) {
            // Report it where the key ended in the outer text.
            json::Error e = std::move(inner).error();
            // The position counts within the key's own small text and means nothing in the outer
            // one; it is cleared so that place() below can set it.
            e.line = 0;
            e.column = 0;
            inner = std::move(e);
            break;
        }
        if (inner = r.read_colon(); !inner) break;
        // A fresh record for each entry, so keys missing here cannot keep values from the entry
        // before.
        StakeInfo info;
        if (inner = read_value(r, info); !inner) break;
        // If an address occurs twice, the later record wins.
        out.insert_or_assign(address, std::move(info));
    }
    // The first error takes precedence; the status of closing the object counts only when the loop
    // ended without one.
    json::Status end = r.end_object();
    if (!inner) return r.place(std::move(inner).error());
    return end;
}

}  // namespace tessaril_types::staking
