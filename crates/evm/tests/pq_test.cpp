/*
 * These tests check the price, activation height and verdicts of the post-quantum signature
 * precompiles, first through the pq functions directly and then through the address table the
 * executor builds for a block height. The fixture test joins both routes: it finds a precompile by
 * address, runs it, and compares the gas used with pq::gas for the same input length. A bad
 * signature or short input is not a failed call here; it succeeds with a zero word.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tessaril/evm/pq.hpp"
#include "test_support.hpp"

namespace tessaril_evm {
namespace {

namespace evm = tessaril::evm;
namespace mldsa = tessaril::mldsa;
using testing::from_hex;
using Status = pq::PrecompileResult::Status;

// Bytes 18 and 19 are the last two of the address and the other 18 stay zero, so (0x0d, 0x01)
// gives an address ending in 0d01.
evm::Address precompile_address(std::uint8_t b18, std::uint8_t b19) {
    evm::Address a{};
    a[18] = b18;
    a[19] = b19;
    return a;
}

TEST(PqGas, Table) {
    struct Case {
        const char* name;
        mldsa::ParamSet set;
        std::size_t length;
        std::uint64_t gas;
    };
    // The price is a base per parameter set plus 6 gas for each started 32-byte word of message,
    // where the message is what follows the key and signature. For set 44 that prefix is 3732
    // bytes, so 3765 leaves 33 message bytes, two words, and 6500 + 12 = 6512. For set 65, 100
    // message bytes round up to four words: 9000 + 24 = 9024. Input shorter than the prefix pays
    // the plain base.
    const Case cases[] = {
        {"44, empty message", mldsa::ParamSet::MlDsa44, 3732, 6500},
        {"44, one message byte", mldsa::ParamSet::MlDsa44, 3733, 6506},
        {"44, one full word", mldsa::ParamSet::MlDsa44, 3764, 6506},
        {"44, a word and a byte", mldsa::ParamSet::MlDsa44, 3765, 6512},
        {"44, short input", mldsa::ParamSet::MlDsa44, 100, 6500},
        {"44, no input", mldsa::ParamSet::MlDsa44, 0, 6500},
        {"65, 100 message bytes", mldsa::ParamSet::MlDsa65, 5261 + 100, 9024},
        {"65, empty message", mldsa::ParamSet::MlDsa65, 5261, 9000},
        {"87, short input", mldsa::ParamSet::MlDsa87, 100, 13500},
        {"87, one message byte", mldsa::ParamSet::MlDsa87, 7220, 13506},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pq::gas(c.set, c.length), c.gas);
    }
}

TEST(PqPrecompiles, OutOfGasOnlyBelowThePrice) {
    const tessaril::Bytes input(100);
    const std::uint64_t price = 13500;
    auto below = pq::eip8355_mldsa87(input, price - 1);
    EXPECT_EQ(below.status, Status::OutOfGas);
    // Running out of gas consumes the whole limit, so gas_used equals the limit passed in and not
    // the price.
    EXPECT_EQ(below.gas_used, price - 1);
    auto exact = pq::eip8355_mldsa87(input, price);
    EXPECT_EQ(exact.status, Status::Success);
    EXPECT_EQ(exact.gas_used, price);
    // The 100 zero bytes are too short to hold a key and signature, yet the call succeeds once it
    // is paid for and answers with 32 zero bytes.
    EXPECT_EQ(exact.output, tessaril::Bytes(32));
}

TEST(PqPrecompiles, InstalledFromTheForkHeightOnly) {
    const evm::Address addresses[] = {precompile_address(0x0d, 0x01), precompile_address(0, 0x12),
                                      precompile_address(0, 0x13), precompile_address(0, 0x14)};
    Executor executor;
    // Height 0 and the two heights around the fork pin the switch to exactly PQ1_HEIGHT: the block
    // at that height already has the new entries.
    for (std::uint64_t number : {std::uint64_t{0}, PQ1_HEIGHT - 1, PQ1_HEIGHT, PQ1_HEIGHT + 1}) {
        SCOPED_TRACE(number);
        const auto table = precompiles_for(executor, number);
        for (const auto& a : addresses) EXPECT_EQ(table.find(a) != nullptr, number >= PQ1_HEIGHT);
        EXPECT_NE(table.find(precompile_address(0, 0x01)), nullptr);  // the standard set always
        // Ten standard entries plus the four listed above make 14, so an extra or lost entry fails
        // here even if the lookups pass.
        EXPECT_EQ(table.addresses().size(), number >= PQ1_HEIGHT ? 14U : 10U);
    }
    // The activation height is an executor setting, so a lower value brings the precompiles in at
    // block 10.
    Executor early{.pq_activation_height = 10};
    EXPECT_NE(precompiles_for(early, 10).find(addresses[1]), nullptr);
}

// noble's verdicts through the table, as a contract call reaches them.
TEST(PqPrecompiles, NobleVectorsOnEveryAddress) {
    std::ifstream file(std::string(TESSARIL_TEST_DATA_DIR) + "/executor_pq.json");
    ASSERT_TRUE(file) << "missing fixture";
    const auto fixture = nlohmann::json::parse(file);
    const auto table = precompiles_for(Executor{}, PQ1_HEIGHT);
    const std::pair<const char*, mldsa::ParamSet> sets[] = {
        {"ML-DSA-44", mldsa::ParamSet::MlDsa44},
        {"ML-DSA-65", mldsa::ParamSet::MlDsa65},
        {"ML-DSA-87", mldsa::ParamSet::MlDsa87},
    };
    std::size_t ran = 0;
    for (const auto& s : fixture.at("sets")) {
        const std::string name = s.at("name");
        mldsa::ParamSet set{};
        for (const auto& [n, p] : sets)
            if (name == n) set = p;
        const tessaril::Bytes key = from_hex(s.at("public_key").get<std::string>());
        for (const auto& c : s.at("cases")) {
            // The input layout is key, then signature, then message, with no length fields between
            // them, so the order of these appends matters.
            tessaril::Bytes input = key;
            tessaril::Bytes sig = from_hex(s.at("signatures").at(c.at("signature").get<std::size_t>()).get<std::string>());
            // The flip changes one bit of this case's own copy of the signature; other cases using
            // the same index still get the intact bytes.
            if (c.contains("signature_flip")) sig[c.at("signature_flip").get<std::size_t>()] ^= 0x10;
            input.insert(input.end(), sig.begin(), sig.end());
            const tessaril::Bytes msg = from_hex(c.at("message").get<std::string>());
            input.insert(input.end(), msg.begin(), msg.end());
            // Truncation comes last so that it cuts the assembled input and can reach into the
            // signature or key.
            if (c.contains("truncate")) input.resize(c.at("truncate").get<std::size_t>());
            // The verdict is a 32-byte big-endian word: 1 for a valid signature, 0 otherwise.
            tessaril::Bytes expected(32);
            expected[31] = c.at("valid").get<bool>() ? 1 : 0;
            for (const auto& address_text : s.at("addresses")) {
                SCOPED_TRACE(name + " " + c.at("name").get<std::string>() + " at " + address_text.get<std::string>());
                const tessaril::Bytes address_bytes = from_hex(address_text.get<std::string>());
                evm::Address address{};
                std::copy(address_bytes.begin(), address_bytes.end(), address.begin());
                const evm::Precompile* run = table.find(address);
                ASSERT_NE(run, nullptr);
                const auto out = (*run)(input, 1'000'000);
                // Success is expected for invalid cases too, because only the output word carries
                // the verdict.
                EXPECT_EQ(out.status, evm::PrecompileOutput::Status::Success);
                EXPECT_EQ(out.output, expected);
                EXPECT_EQ(out.gas_used, pq::gas(set, input.size()));
                ++ran;
            }
        }
    }
    std::cout << "executor_pq: " << ran << " cases ran\n";
    // The exact count keeps the test from passing on a fixture whose lists are empty or shortened.
    EXPECT_EQ(ran, 24U);
}

}  // namespace
}  // namespace tessaril_evm
