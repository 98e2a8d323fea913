// Blocks of solc-compiled contracts against @ethereumjs/vm's runTx: equal
// receipts and an equal post-state, with the two rules where this chain keeps
// more than the reference: a touched empty account counts as absent, and a
// destroyed account's leftover storage rows are not compared.

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessaril/types/raw_decode.hpp"
#include "test_support.hpp"

namespace tessaril_evm {
namespace {

using namespace testing;
using nlohmann::json;

// The copy length comes from the decoded text, not from the array, so the fixture has to give the
// full 20 bytes.
AccountAddress address_from(const std::string& text) {
    const Bytes b = from_hex(text);
    AccountAddress a;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}
Bytes32 bytes32_from(const std::string& text) {
    const Bytes b = from_hex(text);
    Bytes32 h;
    std::copy(b.begin(), b.end(), h.bytes.begin());
    return h;
}
// Numbers may carry a 0x prefix, which is taken off before parsing. A text that does not parse
// stops at the check instead of being compared as some other value.
Uint256 number_from(const std::string& text) {
    auto v = Uint256::from_hex(tessaril::hex::strip_prefix(text));
    TESSARIL_CHECK(v.has_value());
    return *v;
}

// Each scenario funds a new world, runs its transactions as one block, compares receipts by index,
// then persists and compares the stored accounts.
TEST(EthereumjsDifferential, ReceiptsAndPostState) {
    std::ifstream file(std::string(TESSARIL_TEST_DATA_DIR) + "/executor_diff.json");
    ASSERT_TRUE(file) << "missing fixture";
    const json fixture = json::parse(file);
    // Signatures of raw transactions cover the chain id, so a mismatch here would otherwise show
    // up as failures further down that look unrelated.
    ASSERT_EQ(fixture.at("chain_id").get<std::uint64_t>(), tessaril_types::constants::runtime_chain_id());
    std::size_t txs = 0, accounts = 0, slots = 0;

    for (const json& s : fixture.at("scenarios")) {
        SCOPED_TRACE(s.at("name").get<std::string>());
        World w;
        for (const json& p : s.at("pre")) w.fund(address_from(p.at("address")), number_from(p.at("balance")));
        const json& env = s.at("block");
        Block block;
        block.header.number = env.at("number");
        block.header.timestamp = env.at("timestamp");
        block.header.beneficiary = address_from(env.at("coinbase"));
        block.header.base_fee_per_gas = env.at("base_fee").get<std::uint64_t>();
        // The reference's prevrandao is supplied as the parent hash; a scenario that reads it can
        // match only if the executor takes the value from there.
        block.header.parent_hash = bytes32_from(env.at("prevrandao"));
        // Fixed here and not read from the fixture. In strict mode a transaction whose gas limit
        // exceeds what is left of the block fails it, so a scenario has to fit in 30 million.
        block.header.gas_limit = 30'000'000;
        for (const json& t : s.at("txs")) {
            auto tx = tessaril_types::raw_decode::decode_raw_transaction(from_hex(t.at("raw").get<std::string>()));
            ASSERT_TRUE(tx) << tx.error().message();
            block.transactions.push_back(*tx);
        }

        Executor executor;
        // Passing the block's own timestamp as the parent's makes the emission zero, so balances
        // are not shifted by a reward the reference does not know. Strict mode fails the block on
        // a refused transaction, which keeps receipt i lined up with fixture transaction i.
        auto out = executor.execute_block(w.overlay, block, true, block.header.timestamp);
        ASSERT_TRUE(out) << out.error().message();
        ASSERT_EQ(out->receipts.size(), s.at("txs").size());
        for (std::size_t i = 0; i < out->receipts.size(); ++i) {
            SCOPED_TRACE("tx " + std::to_string(i));
            const json& t = s.at("txs")[i];
            const Receipt& r = out->receipts[i];
            EXPECT_EQ(r.success, t.at("success").get<bool>());
            EXPECT_EQ(r.gas_used, t.at("gas_used").get<std::uint64_t>());
            // A null address in the fixture means the transaction created nothing, and the receipt
            // must then hold no address either.
            const std::optional<AccountAddress> created =
                t.at("contract_address").is_null() ? std::nullopt
                                                   : std::optional(address_from(t.at("contract_address")));
            EXPECT_EQ(r.contract_address, created);
            ASSERT_EQ(r.logs.size(), t.at("logs").size());
            for (std::size_t j = 0; j < r.logs.size(); ++j) {
                const json& l = t.at("logs")[j];
                EXPECT_EQ(r.logs[j].address, address_from(l.at("address")));
                std::vector<Bytes32> topics;
                for (const auto& topic : l.at("topics")) topics.push_back(bytes32_from(topic));
                EXPECT_EQ(r.logs[j].topics, topics);
                EXPECT_EQ(r.logs[j].data.bytes, from_hex(l.at("data").get<std::string>()));
            }
            ++txs;
        }

        // The account and slot checks below read the store, not the overlay, so the block's
        // changes have to be written out first.
        ASSERT_TRUE(w.overlay.persist());
        for (const json& a : s.at("accounts")) {
            const AccountAddress address = address_from(a.at("address"));
            SCOPED_TRACE(a.at("address").get<std::string>());
            const std::optional<Account> ours = w.stored(address);
            ++accounts;
            // Either no record at all or one with nonce 0, zero balance and the empty code hash
            // will do. The storage comparison is skipped for these accounts.
            if (a.contains("absent")) {
                EXPECT_TRUE(!ours || (ours->nonce == 0 && ours->balance.is_zero() &&
                                         ours->code_hash == tessaril_types::receipt::empty_code_hash()));
                continue;
            }
            ASSERT_TRUE(ours.has_value());
            EXPECT_EQ(ours->nonce, a.at("nonce").get<std::uint64_t>());
            EXPECT_EQ(ours->balance, number_from(a.at("balance")));
            EXPECT_EQ(ours->code_hash, bytes32_from(a.at("code_hash")));
            std::map<Bytes32, Uint256> storage;
            // The store keeps slots by address and plain slot number, but the fixture keys them by
            // hash. Slot 1, for example, becomes 31 zero bytes and a 01, and the keccak of those
            // 32 bytes is the key to compare.
            for (const auto& [key, word] : w.store->storage) {
                if (key.address != address) continue;
                std::array<std::uint8_t, 32> slot;
                key.slot.to_be_bytes(slot.data());
                storage[Bytes32{tessaril::keccak::keccak256(slot)}] = word;
            }
            std::map<Bytes32, Uint256> expected;
            for (const auto& [key, word] : a.at("storage").items())
                expected[bytes32_from(key)] = Uint256::from_be_bytes(from_hex(word.get<std::string>()));
            // Whole maps are compared, so an extra row in the store fails just as a missing one
            // does, including a row whose word is zero if the fixture does not list it.
            EXPECT_EQ(storage, expected);
            slots += expected.size();
        }
    }
    // The counts show how much was really compared. Accounts expected to be absent are counted,
    // but they add no slots.
    std::cout << "executor_diff: " << txs << " transactions, " << accounts << " accounts, " << slots
              << " slots compared (" << fixture.at("reference").get<std::string>() << ")\n";
}

}  // namespace
}  // namespace tessaril_evm
