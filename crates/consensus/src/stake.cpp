/*
 * Keeps the stake records and turns them into validator sets. apply_staking_events applies stake,
 * unbond and unjail requests, while apply_consensus_effects does the work of each block: it pays
 * out matured unbonding, counts commit signatures, jails for downtime and slashes for double
 * signing. staking_snapshot and compute_validator_set read the same records and share one
 * eligibility rule. State passes between the steps through the StateDb, so a step that depends on
 * an earlier write reads the records again. Storage failures end the call at once and come back as
 * a ConsensusError.
 */
#include "tessaril/consensus/stake.hpp"

#include <algorithm>
#include <limits>

#include "tessaril/consensus/header.hpp"
#include "tessaril/evm/constants.hpp"
#include "tessaril/log.hpp"

namespace tessaril_consensus::chain {

using tessaril_types::AccountAddress;
using tessaril_types::ByteArray32;
using tessaril_types::Bytes32;

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

ConsensusError storage_error(const tessaril_storage::db::StorageError& e) { return ConsensusError::storage(e.message()); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept { return a > U64_MAX - b ? U64_MAX : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? U64_MAX : out;
}

// A staker without a record reads as a default StakeInfo, so a first stake event needs no special
// case. A failed read stays an error and is not mistaken for a missing record.
tessaril::Result<StakeInfo, ConsensusError> read_stake(const StateDb& state, const AccountAddress& staker) {
    auto r = state.get_stake(staker);
    if (!r) return storage_error(r.error());
    return r->value_or(StakeInfo{});
}

tessaril::Result<void, ConsensusError> write_stake(const StateDb& state, const AccountAddress& staker,
                                                   const StakeInfo& info) {
    if (auto r = state.set_stake(staker, info); !r) return storage_error(r.error());
    return {};
}

// The caller gets its own vector, which does not follow later set_stake calls. Code that has
// written records since must call this again to see them.
tessaril::Result<std::vector<std::pair<AccountAddress, StakeInfo>>, ConsensusError> read_all(const StateDb& state) {
    auto r = state.all_stakes();
    if (!r) return storage_error(r.error());
    return std::move(*r);
}

// Both staking_snapshot and compute_validator_set filter through this test, so a change here moves
// the signing snapshot and the proposer set together.
bool is_eligible(const StakeInfo& s) { return !s.jailed && !s.tombstoned && s.staked >= MIN_VALIDATOR_STAKE; }

ByteArray32 as_key(const Bytes32& b) { return ByteArray32{b.bytes}; }

}  // namespace

// Computes (amount + extra) * bps / 10,000, rounded down, in limbs stored least significant first,
// so that neither the sum nor the product loses high bits. For amount 1000, extra 500 and bps 500
// the product is 750,000 and the result 75.
Uint256 slash_of(const Uint256& amount, const Uint256& extra, std::uint64_t bps) noexcept {
    // 257-bit base, times a 64-bit factor: fits 321 bits of the 512.
    Uint256 base;
    const bool carry = tessaril::add_overflow(amount, extra, base);
    std::array<std::uint64_t, 6> product{};
    std::uint64_t mul_carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The largest limb product plus the largest carry still fits in 128 bits, so t cannot
        // overflow.
        const unsigned __int128 t = static_cast<unsigned __int128>(base.w[i]) * bps + mul_carry;
        product[i] = static_cast<std::uint64_t>(t);
        mul_carry = static_cast<std::uint64_t>(t >> 64);
    }
    // A carry out of the sum is worth 2^256, which is limb 4. Its product with bps therefore joins
    // the carry of the last multiplication here.
    const unsigned __int128 top = static_cast<unsigned __int128>(carry ? bps : 0) + mul_carry;
    product[4] = static_cast<std::uint64_t>(top);
    product[5] = static_cast<std::uint64_t>(top >> 64);
    // Long division by 10,000, most significant limb first.
    std::array<std::uint64_t, 6> quotient{};
    unsigned __int128 rem = 0;
    for (std::size_t i = product.size(); i-- > 0;) {
        // The remainder stays below the denominator, so cur divided by it fits in 64 bits and the
        // cast loses nothing.
        const unsigned __int128 cur = (rem << 64) | product[i];
        quotient[i] = static_cast<std::uint64_t>(cur / BPS_DENOMINATOR);
        rem = cur % BPS_DENOMINATOR;
    }
    // A quotient of more than 256 bits is clamped; callers then cap the result by what the staker
    // holds.
    if (quotient[4] != 0 || quotient[5] != 0) return Uint256::max();
    return Uint256({quotient[0], quotient[1], quotient[2], quotient[3]});
}

tessaril::Result<void, ConsensusError> credit(const StateDb& state, const AccountAddress& address,
                                              const Uint256& amount) {
    // Returning before the read means that a zero credit does not create an account record.
    if (amount.is_zero()) return {};
    auto r = state.get_account(address);
    if (!r) return storage_error(r.error());
    tessaril_types::Account account = r->value_or(tessaril_types::Account::empty());
    account.balance = tessaril::saturating_add(account.balance, amount);
    if (auto w = state.set_account(address, account); !w) return storage_error(w.error());
    return {};
}

// Lists eligible stakers that have a consensus key, in ascending key order. A max_validators of 0
// means no limit.
tessaril::Result<std::vector<ValidatorSnapshotEntry>, ConsensusError> staking_snapshot(const StateDb& state,
                                                                                       std::uint64_t max_validators) {
    auto records = TESSARIL_TRY(read_all(state));
    std::vector<ValidatorSnapshotEntry> entries;
    for (const auto& [address, info] : records) {
        if (!is_eligible(info) || !info.consensus_pubkey) continue;
        const Uint256 power = info.staked / STAKE_PER_POWER;
        // Power is counted in whole STAKE_PER_POWER units, rounded down, and capped at U64_MAX
        // when the quotient needs more than one limb.
        entries.push_back({*info.consensus_pubkey, power.fits_u64() ? power.w[0] : U64_MAX, address});
    }
    if (max_validators != 0 && entries.size() > max_validators) {
        // The strongest entries must come first before the list is cut. Equal powers are ordered
        // by key, so the cut does not depend on the order in which the records were read.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            if (a.power != b.power) return a.power > b.power;
            return a.pubkey < b.pubkey;
        });
        entries.resize(static_cast<std::size_t>(max_validators));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pubkey < b.pubkey; });
    return entries;
}

// Unlike staking_snapshot, this takes stakers without a consensus key, uses the full stake as
// weight and applies no limit.
tessaril::Result<validator::ValidatorSet, ConsensusError> compute_validator_set(const StateDb& state) {
    auto records = TESSARIL_TRY(read_all(state));
    validator::ValidatorSet set;
    for (const auto& [address, info] : records) {
        if (is_eligible(info)) set.add(address, info.staked);
    }
    return set;
}

tessaril::Result<void, ConsensusError> apply_staking_events(const StateDb& state,
                                                            std::span<const StakingEvent> events,
                                                            std::uint64_t timestamp, const StakingParams& params) {
    const std::uint64_t release_at = saturating_add(timestamp, params.unbonding_secs);
    for (const StakingEvent& event : events) {
        // The record is read anew for each event and written before the next one, so several
        // events of one staker build on each other in the order given.
        StakeInfo info = TESSARIL_TRY(read_stake(state, event.staker));
        switch (event.kind) {
            case StakingEventKind::Stake: {
                info.staked = tessaril::saturating_add(info.staked, event.amount);
                // A key is accepted just while the record has none, so a later stake event cannot
                // replace it.
                if (event.consensus_key && !info.consensus_pubkey) {
                    const ByteArray32 key = as_key(*event.consensus_key);
                    // Reading the records inside the loop makes a key registered by an earlier
                    // event of the same call count as taken.
                    const auto records = TESSARIL_TRY(read_all(state));
                    const bool taken = std::any_of(records.begin(), records.end(), [&](const auto& rec) {
                        return rec.first != event.staker && rec.second.consensus_pubkey == key;
                    });
                    // A key held by another staker is left out, but the stake itself is still
                    // added and written below.
                    if (!taken) info.consensus_pubkey = key;
                }
                break;
            }
            case StakingEventKind::Unbond:
                // The continue moves on to the next event and skips write_stake, so an unbond
                // above the current stake changes nothing.
                if (info.staked < event.amount) continue;
                info.staked -= event.amount;
                info.unbonding_amount = tessaril::saturating_add(info.unbonding_amount, event.amount);
                // There is one release time per staker, so a new unbond also moves the amount
                // already waiting. With 100 due at 1000, unbonding 50 at time 900 with a delay of
                // 600 leaves 150 due at 1500.
                info.unbonding_at = release_at;
                break;
            case StakingEventKind::Unjail:
                // A tombstoned staker can never leave jail this way. Others may do so from the
                // second jailed_until is reached.
                if (info.tombstoned || timestamp < info.jailed_until) continue;
                info.jailed = false;
                // The counters restart with the release, so misses from before the jailing do not
                // count against the staker again.
                info.missed_blocks = 0;
                info.jailed_until = 0;
                info.window_eligible = 0;
                info.window_signed = 0;
                break;
        }
        TESSARIL_TRY(write_stake(state, event.staker, info));
    }
    return {};
}

tessaril::Result<void, ConsensusError> apply_consensus_effects(const StateDb& state,
                                                               const tessaril_types::block::Block& block,
                                                               const StakingParams& params) {
    const std::uint64_t n = block.header.number;
    const std::uint64_t t = block.header.timestamp;

    // Matured unbonding goes back to the staker in every block of either mode.
    auto records = TESSARIL_TRY(read_all(state));
    for (auto& [address, info] : records) {
        // An amount due exactly at the block's time is paid in this block.
        if (info.unbonding_amount.is_zero() || info.unbonding_at > t) continue;
        TESSARIL_TRY(credit(state, address, info.unbonding_amount));
        // Clearing the amount and writing the record keep the next block from paying it again.
        // Evidence handled further down then sees just what is still unbonding.
        info.unbonding_amount = Uint256{};
        info.unbonding_at = 0;
        TESSARIL_TRY(write_stake(state, address, info));
    }
    if (!block.bft) return {};
    const tessaril_types::block::BftData& bft = *block.bft;

    std::uint64_t liveness_window = params.liveness_window;
    std::uint64_t min_signed_pct = params.min_signed_pct;
    std::uint64_t min_eligible_blocks = params.min_eligible_blocks;
    // From this height on the constants replace the three liveness parameters; the jail time and
    // the slash rates still come from params.
    if (n >= FAIR1_HEIGHT) {
        liveness_window = FAIR1_LIVENESS_WINDOW;
        min_signed_pct = FAIR1_MIN_SIGNED_PCT;
        min_eligible_blocks = FAIR1_MIN_ELIGIBLE_BLOCKS;
    }

    // Each entry of the snapshot of n - 1 is one expected signature of the
    // parent's commit, judged by consensus key.
    if (n > 1) {
        // Block 1 is left out because its parent is the genesis block. If no snapshot is stored
        // for n - 1, nothing is counted.
        auto snapshot = state.get_validator_snapshot(n - 1);
        if (!snapshot) return storage_error(snapshot.error());
        if (*snapshot) {
            for (const ValidatorSnapshotEntry& entry : **snapshot) {
                auto got = state.get_stake(entry.staker);
                if (!got) return storage_error(got.error());
                // A snapshot entry whose stake record is gone is skipped; read_stake would return
                // a default record here, and the write below would store it.
                if (!*got) continue;
                StakeInfo info = std::move(**got);
                info.window_eligible = saturating_add(info.window_eligible, 1);
                const Bytes32 key{entry.pubkey.bytes};
                // The binary search needs last_commit_signers in ascending order. In an unsorted
                // list a validator that did sign could be counted as absent.
                if (std::binary_search(bft.last_commit_signers.begin(), bft.last_commit_signers.end(), key)) {
                    info.window_signed = saturating_add(info.window_signed, 1);
                }
                TESSARIL_TRY(write_stake(state, entry.staker, info));
            }
        }
    }

    // The zero test must come first, since it also guards the modulo. With a window of 100, the
    // counts are judged at blocks 100, 200 and so on.
    if (liveness_window != 0 && n % liveness_window == 0) {
        const std::uint64_t jail_end = saturating_add(t, params.min_jail_secs);
        // A fresh read is needed because the loop above has just changed the counters of this
        // block.
        auto window_records = TESSARIL_TRY(read_all(state));
        for (auto& [address, info] : window_records) {
            if (info.window_eligible == 0 && info.window_signed == 0) continue;
            // Multiplying both sides avoids rounding from a division. With 50 percent required, 49
            // of 100 gives 4900 < 5000 and fails, while 50 of 100 passes.
            const std::uint64_t signed_share = saturating_mul(info.window_signed, 100);
            const std::uint64_t needed_share = saturating_mul(info.window_eligible, min_signed_pct);
            if (info.window_eligible >= min_eligible_blocks && signed_share < needed_share && !info.jailed) {
                // A basis-point parameter above 10,000 cannot take more than is staked.
                const Uint256 slash = std::min(slash_of(info.staked, Uint256{}, params.downtime_slash_bps), info.staked);
                // Downtime takes from the active stake alone, leaving unbonding_amount as it is,
                // and the slashed sum moves to the ecosystem fund.
                info.staked -= slash;
                TESSARIL_TRY(credit(state, tessaril_evm::ECOSYSTEM_FUND, slash));
                info.jailed = true;
                info.jailed_until = jail_end;
                TESSARIL_WARN(LOG_TARGET, "jailed {} for downtime: signed {}/{} in window ending {}",
                              checksum_address(address), info.window_signed, info.window_eligible, n);
            }
            // The counters restart for jailed stakers and for those below min_eligible_blocks too,
            // so nothing carries over into the next window.
            info.window_eligible = 0;
            info.window_signed = 0;
            TESSARIL_TRY(write_stake(state, address, info));
        }
    }

    for (const auto& evidence : bft.evidence) {
        // Heights above n are rejected first, which keeps the unsigned subtraction from wrapping.
        // Evidence exactly max_evidence_age blocks old still counts.
        if (evidence.height > n || n - evidence.height > params.max_evidence_age) continue;
        const ByteArray32 key = as_key(evidence.pubkey);
        // Reading the holders for each item shows a tombstone set by an earlier one, so two pieces
        // of evidence against one key slash it once.
        const auto holders = TESSARIL_TRY(read_all(state));
        const auto it = std::find_if(holders.begin(), holders.end(),
                                     [&](const auto& rec) { return rec.second.consensus_pubkey == key; });
        if (it == holders.end() || it->second.tombstoned) continue;
        const AccountAddress address = it->first;
        StakeInfo info = it->second;
        const Uint256 total = slash_of(info.staked, info.unbonding_amount, params.double_sign_slash_bps);
        // The penalty is worked out on active and unbonding stake together, then taken from the
        // active part first. With 100 staked, 900 unbonding and 5000 basis points, the total is
        // 500: 100 from the stake and 400 from the unbonding amount.
        const Uint256 from_staked = std::min(total, info.staked);
        const Uint256 from_unbonding = std::min(total - from_staked, info.unbonding_amount);
        info.staked -= from_staked;
        info.unbonding_amount -= from_unbonding;
        TESSARIL_TRY(credit(state, tessaril_evm::ECOSYSTEM_FUND, from_staked + from_unbonding));
        info.jailed = true;
        info.tombstoned = true;
        // The tombstone flag already blocks unjailing; the maximum time makes the record show an
        // endless jail as well.
        info.jailed_until = U64_MAX;
        TESSARIL_WARN(LOG_TARGET, "slashed and tombstoned {} for double signing at height {}",
                      checksum_address(address), evidence.height);
        TESSARIL_TRY(write_stake(state, address, info));
    }
    return {};
}

}  // namespace tessaril_consensus::chain
