/*
 * Derives the header values that follow from a parent block, a transaction list or receipts, and
 * compares a block's header with them. validate_static_header covers what can be checked without
 * execution: it gets the expected fee from the parent through next_base_fee and the transactions
 * root from the body. The receipts root and the bloom need receipts, so separate functions compute
 * them, and check_header_field has an overload for each kind of value. A mismatch comes back as an
 * error that carries the header's value first and the computed one second.
 */
#include "tessaril/consensus/header.hpp"

#include <limits>

#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/uint128.hpp"

namespace tessaril_consensus::chain {

namespace {

constexpr u128 U128_MAX = std::numeric_limits<u128>::max();

// Clamps at U128_MAX, because a wrapped product would turn a very large fee step into a tiny one.
u128 saturating_mul(u128 a, u128 b) noexcept {
    u128 out = 0;
    return __builtin_mul_overflow(a, b, &out) ? U128_MAX : out;
}

void add_to_bloom(LogsBloom& bloom, tessaril::ByteView item) {
    const auto h = tessaril::keccak::keccak256(item);
    for (std::size_t i = 0; i < 3; ++i) {
        // Each of the first three byte pairs of the hash gives an 11-bit index, and bit 0 sits in
        // the last byte. The pair 0xff 0x07 masks to 0x707 = 1799, which sets bit 7 of byte 255 -
        // 224 = 31.
        const unsigned b = ((static_cast<unsigned>(h[2 * i]) << 8) | h[2 * i + 1]) & 0x7ff;
        bloom.bytes[255 - b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    }
}

}  // namespace

u128 next_base_fee(u128 parent_base_fee, std::uint64_t parent_gas_used) noexcept {
    const u128 base = parent_base_fee == 0 ? INITIAL_BASE_FEE : parent_base_fee;
    if (parent_gas_used == BASE_FEE_TARGET_GAS) return base;
    if (parent_gas_used > BASE_FEE_TARGET_GAS) {
        const u128 product = saturating_mul(base, parent_gas_used - BASE_FEE_TARGET_GAS);
        u128 delta = product / BASE_FEE_TARGET_GAS / BASE_FEE_CHANGE_DIVISOR;
        // The divisions round down, so a small base could stay fixed however full the blocks are;
        // the minimum step of 1 keeps it rising. The falling branch has no such minimum.
        if (delta < 1) delta = 1;
        return base > U128_MAX - delta ? U128_MAX : base + delta;
    }
    const u128 product = saturating_mul(base, BASE_FEE_TARGET_GAS - parent_gas_used);
    const u128 delta = product / BASE_FEE_TARGET_GAS / BASE_FEE_CHANGE_DIVISOR;
    // The operands are unsigned, so a delta above the base must end at 0 instead of wrapping.
    return delta > base ? 0 : base - delta;
}

Bytes32 compute_transactions_root(std::span<const Transaction> transactions) {
    if (transactions.empty()) return EMPTY_ROOT;
    tessaril::Bytes hashes;
    hashes.reserve(32 * transactions.size());
    // The root is one Keccak hash over the joined transaction hashes, not a trie root, so
    // reordering the transactions changes it.
    for (const Transaction& tx : transactions) {
        const Bytes32 h = tx.hash();
        hashes.insert(hashes.end(), h.bytes.begin(), h.bytes.end());
    }
    return Bytes32{tessaril::keccak::keccak256(hashes)};
}

Bytes32 compute_receipts_root(std::span<const Receipt> receipts) {
    if (receipts.empty()) return EMPTY_ROOT;
    tessaril::Bytes data;
    data.reserve(33 * receipts.size());
    for (const Receipt& r : receipts) {
        data.insert(data.end(), r.tx_hash.bytes.begin(), r.tx_hash.bytes.end());
        // Each receipt adds 33 bytes, its hash and then one status byte, so two receipts hash 66
        // bytes. Logs are not part of this root; compute_bloom covers their addresses and topics.
        data.push_back(r.success ? 0x01 : 0x00);
    }
    return Bytes32{tessaril::keccak::keccak256(data)};
}

LogsBloom compute_bloom(std::span<const Receipt> receipts) {
    LogsBloom bloom{};
    for (const Receipt& r : receipts) {
        for (const auto& log : r.logs) {
            add_to_bloom(bloom, log.address.bytes);
            for (const Bytes32& topic : log.topics) add_to_bloom(bloom, topic.bytes);
        }
    }
    return bloom;
}

tessaril::Result<void, ConsensusError> validate_static_header(const Block& parent, const Block& block) {
    const Header& h = block.header;
    if (h.gas_limit != GAS_LIMIT) {
        return ConsensusError::invalid_header("gas_limit", std::to_string(h.gas_limit), std::to_string(GAS_LIMIT));
    }
    // The limit was just found equal to GAS_LIMIT, so the error can quote the constant.
    if (h.gas_used > h.gas_limit) return ConsensusError::gas_limit_exceeded(h.gas_used, GAS_LIMIT);
    const u128 expected_fee = next_base_fee(parent.header.base_fee_per_gas, parent.header.gas_used);
    if (h.base_fee_per_gas != expected_fee) {
        return ConsensusError::invalid_header("base_fee_per_gas", u128_text(h.base_fee_per_gas),
                                              u128_text(expected_fee));
    }
    // The ommers_hash field carries the commitment to the BFT data; a block without such data must
    // hold 32 zero bytes there.
    const Bytes32 commitment = block.bft ? block.bft->commitment() : Bytes32{};
    if (auto r = check_header_field("ommers_hash", h.ommers_hash, commitment); !r) return r;
    if (!h.difficulty.is_zero()) return ConsensusError::invalid_header("difficulty", h.difficulty.to_decimal(), "0");
    if (h.extra_data.size() > MAX_EXTRA_DATA) {
        return ConsensusError::invalid_header("extra_data", std::to_string(h.extra_data.size()) + " bytes",
                                              "at most " + std::to_string(MAX_EXTRA_DATA) + " bytes");
    }
    return check_header_field("transactions_root", h.transactions_root,
                              compute_transactions_root(block.transactions));
}

tessaril::Result<void, ConsensusError> check_header_field(std::string_view field, const Bytes32& header,
                                                          const Bytes32& computed) {
    if (header == computed) return {};
    return ConsensusError::invalid_header(field, hex(header), hex(computed));
}

tessaril::Result<void, ConsensusError> check_header_field(std::string_view field, const LogsBloom& header,
                                                          const LogsBloom& computed) {
    if (header == computed) return {};
    return ConsensusError::invalid_header(field, tessaril::hex::encode_prefixed(header.bytes),
                                          tessaril::hex::encode_prefixed(computed.bytes));
}

std::string hex(const Bytes32& value) { return tessaril::hex::encode_prefixed(value.bytes); }

std::string checksum_address(const AccountAddress& address) {
    const std::string digits = tessaril::hex::encode(address.bytes);
    const auto h = tessaril::keccak::keccak256(
        tessaril::ByteView(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()));
    std::string out = "0x";
    out.reserve(42);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Hex digit i is judged by nibble i of the hash, which is taken over the digits as text
        // without "0x". A letter turns upper case when its nibble is 8 or more: 'c' with nibble 9
        // becomes 'C', with nibble 7 it stays.
        const unsigned nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0x0f);
        const char c = digits[i];
        out.push_back(c >= 'a' && c <= 'f' && nibble >= 8 ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

std::string u128_text(u128 value) { return tessaril::u128_to_decimal(value); }

}  // namespace tessaril_consensus::chain
