/*
 * Checks the JSON text of accounts, receipts, staking records and validator snapshots in both
 * directions. Writers are compared with exact text, so member order and the choice of which
 * members are left out are part of what is fixed. Readers are given tables of texts with the error
 * each must produce, or none, and cover both the object form and the positional array form. The
 * record types differ in how much may be missing, and the tables spell out where each draws that
 * line.
 */
#include <gtest/gtest.h>

#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/staking.hpp"

namespace tessaril_types {
namespace {
using namespace receipt;
using namespace staking;

// One text serves as both the expected output and the input, so writer and reader have to agree on
// it.
constexpr std::string_view EMPTY_ACCOUNT_JSON =
    R"({"nonce":0,"balance":"0x0",)"
    R"("code_hash":"0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470",)"
    R"("storage_root":"0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"})";

TEST(Account, EmptyAccountTextRoundTrips) {
    const Account empty = Account::empty();
    EXPECT_EQ(empty.serialize(), EMPTY_ACCOUNT_JSON);
    auto back = Account::deserialize(EMPTY_ACCOUNT_JSON);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, empty);
}

// Each row reads one text; `error` empty means it must read, else the
// message the reader must give (position included).
struct ReadCase {
    // Shared by the Account and StakeInfo reader tables. `error` is tested through its first
    // character, so it must be an empty string and not null when the text should read.
    const char* name;
    std::string text;
    const char* error;
};

TEST(Account, ReaderRules) {
    const std::string zero64(64, '0');
    // Columns count from 1 and point at the character where the fault becomes certain. The
    // repeated nonce is refused at column 18, the closing quote of the second key, before its
    // value is read; a short array or a missing member is noticed only at the closing bracket or
    // brace.
    const ReadCase cases[] = {
        {"extra member skipped",
         R"({"nonce":1,"extra":[1,{"a":2}],"balance":"0x5","code_hash":"0x)" + zero64 + R"(","storage_root":"0x)" +
             zero64 + R"("})",
         ""},
        {"missing storage_root", R"({"nonce":1,"balance":"0x5","code_hash":"0x)" + zero64 + R"("})",
         "missing field `storage_root` at line 1 column 108"},
        {"positional form", R"([1,"0x5","0x)" + zero64 + R"(","0x)" + zero64 + R"("])", ""},
        {"short positional form", R"([1,"0x5"])", "invalid length 2, expected struct Account with 4 elements at line 1 column 9"},
        {"duplicate nonce", R"({"nonce":1,"nonce":2})", "duplicate field `nonce` at line 1 column 18"},
        {"not a record", "7", "invalid type: integer `7`, expected struct Account at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Account::deserialize(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

// Sets only the last byte of the hash, so its text ends in 01 and a reversed byte order would
// show. Logs stay empty and the contract address stays unset.
Receipt sample_receipt() {
    Receipt r;
    r.tx_hash.bytes[31] = 1;
    r.tx_type = 2;
    r.success = true;
    r.cumulative_gas_used = 21000;
    r.gas_used = 21000;
    return r;
}

TEST(Receipt, WriterKeepsContractAddressMember) {
    const std::string hash = "0x" + std::string(62, '0') + "01";
    // An unset contract address is written as null, not left out.
    const std::string text = serialize_receipts({sample_receipt()});
    EXPECT_EQ(text, R"([{"tx_hash":")" + hash +
                        R"(","tx_type":2,"success":true,"cumulative_gas_used":21000,"gas_used":21000,"logs":[],"contract_address":null}])");
    EXPECT_EQ(serialize_receipts({}), "[]");

    Receipt with_log = sample_receipt();
    // Each address gets one distinct byte at an opposite end, and the data begins with a zero
    // byte, which has to survive because the data is a byte string and not a number.
    with_log.contract_address = AccountAddress{};
    with_log.contract_address->bytes[19] = 0xab;
    Log log;
    log.address.bytes[0] = 0x11;
    log.topics.push_back(Bytes32{});
    log.data = ByteString(tessaril::Bytes{0x00, 0x0a});
    with_log.logs.push_back(log);
    // Both receipts go through one array, so the check also covers their order and a set contract
    // address next to a null one.
    auto back = deserialize_receipts(serialize_receipts({with_log, sample_receipt()}));
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], with_log);
    EXPECT_EQ((*back)[1], sample_receipt());
}

TEST(Receipt, ReaderRules) {
    const std::string hash = R"("0x)" + std::string(64, '0') + R"(")";
    // The members common to most rows, without braces and without logs, so that each row can
    // decide how the object ends. A tx_type of 7 is accepted here; the limit the reader enforces
    // is the range of a u8, which 256 exceeds.
    const std::string base = R"("tx_hash":)" + hash + R"(,"tx_type":7,"success":false,"cumulative_gas_used":5,"gas_used":5)";
    struct Case {
        const char* name;
        std::string text;
        const char* error;
        bool has_contract;
    };
    // The contract address may be absent from an object but not from an array: six positional
    // items are refused because seven are required. Logs are required in an object too, even when
    // empty.
    const Case cases[] = {
        {"contract_address missing", "[{" + base + R"(,"logs":[]}])", "", false},
        {"contract_address null", "[{" + base + R"(,"logs":[],"contract_address":null}])", "", false},
        {"contract_address given", "[{" + base + R"(,"logs":[],"contract_address":"0x)" + std::string(40, '1') + R"("}])", "",
         true},
        {"logs missing", "[{" + base + "}]", "missing field `logs`", false},
        {"tx_type above u8", R"([{"tx_hash":)" + hash + R"(,"tx_type":256}])", "invalid value: integer `256`, expected u8",
         false},
        {"six positional items", "[[" + hash + R"(,0,true,1,1,[]]])",
         "invalid length 6, expected struct Receipt with 7 elements", false},
        {"topic of 62 digits",
         "[{" + base + R"(,"logs":[{"address":"0x)" + std::string(40, '2') + R"(","topics":["0x)" + std::string(62, '3') +
             R"("],"data":"0x"}]}])",
         "invalid string length", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = deserialize_receipts(c.text);
        if (*c.error == '\0') {
            ASSERT_TRUE(r) << r.error().to_string();
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ((*r)[0].contract_address.has_value(), c.has_contract);
            // Written again, the member is always there.
            EXPECT_NE(serialize_receipts(*r).find("\"contract_address\":"), std::string::npos);
        } else {
            ASSERT_FALSE(r);
            // Compares the message alone, without the position that to_string() would append.
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(StakeInfo, WriterOmitsDefaultedTailMembers) {
    StakeInfo base;
    base.staked = Uint256(255);
    // Left without its closing brace so that the rows can append optional members. The pubkey
    // belongs to this fixed part and is written as null when unset.
    const std::string six =
        R"({"staked":"0xff","jailed":false,"unbonding_amount":"0x0","unbonding_at":0,"missed_blocks":0,"consensus_pubkey":null)";

    // Each record is copied from one before it, so the optional members pile up: `tombstoned`
    // still has window_signed = 1, and `all` has both. The expected text follows the writer's
    // order, not the order in which they were set here.
    StakeInfo signed_one = base;
    signed_one.window_signed = 1;
    StakeInfo tombstoned = signed_one;
    tombstoned.tombstoned = true;
    StakeInfo all = tombstoned;
    all.jailed_until = 9;
    all.window_eligible = 3;
    StakeInfo keyed = base;
    keyed.consensus_pubkey = ByteArray32{};
    keyed.consensus_pubkey->bytes[0] = 7;

    std::string key_array = "[7";
    // Starts at 1 because the 7 is already in place, making 32 numbers in total.
    for (int i = 1; i < 32; ++i) key_array += ",0";
    key_array += "]";

    struct Case {
        const char* name;
        StakeInfo info;
        std::string text;
    };
    const Case cases[] = {
        {"six members only", base, six + "}"},
        {"window_signed appended", signed_one, six + R"(,"window_signed":1})"},
        {"tombstoned between pubkey and window_signed", tombstoned, six + R"(,"tombstoned":true,"window_signed":1})"},
        {"every optional member", all,
         six + R"(,"tombstoned":true,"jailed_until":9,"window_eligible":3,"window_signed":1})"},
        {"pubkey as 32 numbers",
         keyed,
         R"({"staked":"0xff","jailed":false,"unbonding_amount":"0x0","unbonding_at":0,"missed_blocks":0,"consensus_pubkey":)" +
             key_array + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.info.serialize(), c.text);
        auto back = StakeInfo::deserialize(c.text);
        ASSERT_TRUE(back) << back.error().to_string();
        // Equality after reading shows that a member the writer left out comes back as its
        // default, so the shorter text loses nothing.
        EXPECT_EQ(*back, c.info);
    }
}

TEST(StakeInfo, ReaderRules) {
    // The first four members are required in either form, and an array may stop right after them.
    // With three items the message still names 10, the full number of elements, and not the
    // minimum of four.
    const ReadCase cases[] = {
        {"four required members only", R"({"staked":"0x1","jailed":true,"unbonding_amount":"0","unbonding_at":4})", ""},
        {"unbonding_at missing", R"({"staked":"0x1","jailed":true,"unbonding_amount":"0"})",
         "missing field `unbonding_at` at line 1 column 53"},
        {"pubkey as hex string", R"({"staked":"0x1","jailed":true,"unbonding_amount":"0","unbonding_at":4,"consensus_pubkey":"0x00"})",
         "invalid type: string \"0x00\", expected an array of length 32 at line 1 column 95"},
        {"positional with four items", R"(["0x1",false,"0x0",0])", ""},
        {"positional with three items", R"(["0x1",false,"0x0"])",
         "invalid length 3, expected struct StakeInfo with 10 elements at line 1 column 19"},
        {"string", R"("x")", "invalid type: string \"x\", expected struct StakeInfo at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = StakeInfo::deserialize(c.text);
        if (*c.error == '\0') {
            ASSERT_TRUE(r) << r.error().to_string();
            // Members absent from the text must read as zero, unset or false; the accepted rows
            // leave all three of these out.
            EXPECT_EQ(r->missed_blocks, 0u);
            EXPECT_FALSE(r->consensus_pubkey);
            EXPECT_FALSE(r->tombstoned);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
    StakeInfo empty;
    EXPECT_TRUE(empty.is_empty());
    // One counter other than zero is enough for a record to stop being empty, even with nothing
    // staked.
    empty.missed_blocks = 1;
    EXPECT_FALSE(empty.is_empty());
}

TEST(StakingParams, MissingMembersTakeDefaults) {
    struct Case {
        const char* name;
        const char* text;
        std::uint64_t max_validators;
        std::uint64_t liveness_window;
    };
    // No member is required here, so an empty object is valid. Array items fill members in written
    // order and the rest take defaults: `[5]` sets liveness_window, the first one, and leaves
    // max_validators at 20.
    const Case cases[] = {
        {"empty object", "{}", 20, 10000},
        {"only max_validators", R"({"max_validators":7})", 7, 10000},
        {"short positional form", "[5]", 20, 5},
        {"unknown member skipped", R"({"other":"x","liveness_window":3})", 20, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = StakingParams::deserialize(c.text);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->max_validators, c.max_validators);
        EXPECT_EQ(r->liveness_window, c.liveness_window);
        EXPECT_EQ(r->unbonding_secs, 1209600u);
    }
    EXPECT_EQ(StakingParams{}.serialize(),
              R"({"liveness_window":10000,"min_signed_pct":5,"min_eligible_blocks":5000,"downtime_slash_bps":10,)"
              R"("double_sign_slash_bps":500,"min_jail_secs":600,"unbonding_secs":1209600,"max_evidence_age":100000,)"
              R"("max_validators":20})");
    // Being optional does not allow a member to appear twice, even though either value alone would
    // be valid.
    auto dup = StakingParams::deserialize(R"({"min_jail_secs":1,"min_jail_secs":2})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `min_jail_secs`");
    auto wrong = StakingParams::deserialize("true");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: boolean `true`, expected struct StakingParams");
}

TEST(ValidatorSnapshot, StakerDefaultsToZeroAddress) {
    std::string key = "[1";
    for (int i = 1; i < 32; ++i) key += ",0";
    key += "]";
    // The first entry is an object without a staker, the second an array that stops after the
    // power. Both are accepted because the staker is the last member and has a default.
    auto r = deserialize_snapshot("[{\"pubkey\":" + key + ",\"power\":10},[" + key + ",3]]");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].staker, AccountAddress{});
    EXPECT_EQ((*r)[1].power, 3u);
    EXPECT_EQ(serialize_snapshot({}), "[]");
    // An entry read from an array is written as an object, and the zero staker is spelled out
    // instead of omitted.
    EXPECT_EQ(serialize_snapshot({(*r)[1]}),
              "[{\"pubkey\":" + key + ",\"power\":3,\"staker\":\"0x" + std::string(40, '0') + "\"}]");

    auto missing = deserialize_snapshot("[{\"staker\":\"0x" + std::string(40, '0') + "\",\"power\":1}]");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `pubkey`");
    // An array holding only the key lacks the power, which has no default, so it is refused.
    auto short_form = deserialize_snapshot("[[" + key + "]]");
    ASSERT_FALSE(short_form);
    EXPECT_EQ(short_form.error().message, "invalid length 1, expected struct ValidatorSnapshotEntry with 3 elements");
}

TEST(StakesMap, OrderedByAddressLaterKeyWins) {
    // The 0xbb address comes first in the text and again at the end, with the 0xaa one between
    // them, written with a capital prefix and digits. The map must hold two entries with 0xaa
    // first, and the repeated key must keep the later stake of 3 instead of being refused as a
    // repeated record member would be.
    const std::string a = "0x" + std::string(40, 'b');
    const std::string b = "0X" + std::string(40, 'A');
    const std::string text = "{\"" + a + R"(":{"staked":"1","jailed":false,"unbonding_amount":"0","unbonding_at":0},")" + b +
                             R"(":{"staked":"2","jailed":false,"unbonding_amount":"0","unbonding_at":0},")" + a +
                             R"(":{"staked":"3","jailed":false,"unbonding_amount":"0","unbonding_at":0}})";
    tessaril::json::Reader r(text);
    staking::StakesMap map;
    ASSERT_TRUE(read_value(r, map));
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.begin()->first.bytes[0], 0xaa);
    EXPECT_EQ(map.begin()->second.staked, Uint256(2));
    EXPECT_EQ(std::next(map.begin())->second.staked, Uint256(3));

    tessaril::json::Reader bad(R"({"0x12":{}})");
    auto s = read_value(bad, map);
    ASSERT_FALSE(s);
    // Column 7 is the closing quote of the key, so the bad address is reported before the empty
    // record behind it, which lacks its required members, is looked at.
    EXPECT_EQ(s.error().to_string(), "invalid string length at line 1 column 7");
}

}  // namespace
}  // namespace tessaril_types
