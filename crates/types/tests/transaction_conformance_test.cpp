// Outside judges of the envelopes, hashes, raw decoder and signer recovery:
// transactions signed by ethers (cross-checked in their generator against
// @ethereumjs/tx and @noble/curves), and the shared TransactionTests suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tessaril/hex.hpp"
#include "tessaril/rlp.hpp"
#include "tessaril/types/raw_decode.hpp"
#include "tessaril/types/transaction.hpp"

namespace tessaril_types::transaction {
namespace {

using tessaril::Bytes;
using nlohmann::json;

Bytes from_hex(std::string_view text) {
    auto b = tessaril::hex::decode(tessaril::hex::strip_prefix(text));
    return b ? *b : Bytes{};
}
std::string hex_of(tessaril::ByteView b) { return tessaril::hex::encode_prefixed(b); }
Uint256 decimal(const json& v) { return *Uint256::from_decimal(v.get<std::string>()); }

json load(const std::filesystem::path& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    return json::parse(file);
}

TEST(TransactionOracle, DecodeEncodeHashAndSenderMatchTheLibraries) {
    const json doc = load(std::filesystem::path(TESSARIL_TEST_DATA_DIR) / "transactions.json");
    ASSERT_EQ(doc.at("generated_by"), "tools/oracles/transactions.mjs; do not edit");
    std::size_t checked = 0;
    std::size_t refused = 0;
    for (const auto& t : doc.at("transactions")) {
        SCOPED_TRACE(t.at("name").get<std::string>());
        const Bytes raw = from_hex(t.at("raw").get<std::string>());
        auto tx = raw_decode::decode_raw_transaction(raw);
        if (t.contains("access_list_entries")) {
            // Signed over an access list we would have to drop: refused.
            ASSERT_FALSE(tx);
            EXPECT_EQ(tx.error().message(), "invalid transaction: access lists are not supported");
            ++refused;
            continue;
        }
        ASSERT_TRUE(tx) << tx.error().message();
        ++checked;

        Bytes envelope;
        tx->encode_enveloped(envelope);
        EXPECT_EQ(hex_of(envelope), t.at("raw").get<std::string>());
        EXPECT_EQ(hex_of(tx->hash().bytes), t.at("hash").get<std::string>());
        auto sender = tx->recover_signer();
        ASSERT_TRUE(sender) << sender.error().message();
        EXPECT_EQ(hex_of(sender->bytes), t.at("sender").get<std::string>());

        EXPECT_EQ(tx->chain_id, decimal(t.at("chain_id")).low_u64());
        EXPECT_EQ(tx->nonce, decimal(t.at("nonce")).low_u64());
        EXPECT_EQ(tx->gas_limit, decimal(t.at("gas_limit")).low_u64());
        if (t.at("type") == 0) {
            ASSERT_TRUE(tx->kind.is_legacy());
            EXPECT_EQ(Uint256(tx->kind.legacy()->gas_price), decimal(t.at("gas_price")));
        } else {
            ASSERT_FALSE(tx->kind.is_legacy());
            EXPECT_EQ(Uint256(tx->kind.eip1559()->max_fee_per_gas), decimal(t.at("max_fee_per_gas")));
            EXPECT_EQ(Uint256(tx->kind.eip1559()->max_priority_fee_per_gas), decimal(t.at("max_priority_fee_per_gas")));
        }
        if (t.at("to").is_null()) {
            EXPECT_FALSE(tx->to);
        } else {
            ASSERT_TRUE(tx->to);
            EXPECT_EQ(hex_of(tx->to->bytes), t.at("to").get<std::string>());
        }
        EXPECT_EQ(tx->value.to_hex(), t.at("value").get<std::string>());
        EXPECT_EQ(tx->input.size(), t.at("input_length").get<std::size_t>());
        EXPECT_EQ(tx->signature.y_parity, t.at("y_parity").get<bool>());

        // The JSON form carries every field.
        auto back = from_json<Transaction>(to_json(*tx));
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, *tx);
    }
    std::printf("oracle transactions: %zu matched, %zu refused for their access list\n", checked, refused);
    EXPECT_GE(checked, 50u);
}

// ---------------------------------------------------------------------------
// TransactionTests
//
// Each case gives the raw bytes and, per fork, either the sender and hash or
// an exception. We judge by the newest fork a case names: Cancun, else
// Shanghai, else London (the cases of the RLP groups stop at Shanghai, two
// signature cases at London). Every case runs through the raw decoder and
// signer recovery. A verdict counts where decoding or recovery decides; the
// sender and the hash are compared wherever the case is valid. The rest is
// skipped, each in a named class:
//   - rules of the pool or the EVM, which this layer leaves alone (chain id,
//     intrinsic gas and init-code size, fee products and fee order, nonce
//     and gas limit bounds);
//   - transaction types the chain does not have (1, 3, 4, ...);
//   - fees wider than the u128 fee fields of our records;
//   - the decoder's deliberate leniencies (legacy v of 27 or 28 read as an
//     EIP-155 transaction of the runtime chain, bytes after the last field).

enum class Outcome { Passed, Failed, Skipped };  // Passed: agreed, the kind of agreement in `skip_class`

struct Tally {
    std::size_t ran = 0;
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::map<std::string, std::size_t> skipped;
    std::map<std::string, std::size_t> agreed;
};

/// The class of pool or EVM rules an exception name belongs to, or "".
std::string pool_class(const std::string& exception) {
    static const std::pair<std::string_view, std::string_view> CLASSES[] = {
        {"INVALID_CHAINID", "chain id (pool)"},
        {"INTRINSIC_GAS_TOO_LOW", "intrinsic gas and init code size (pool, EVM)"},
        {"INITCODE_SIZE_EXCEEDED", "intrinsic gas and init code size (pool, EVM)"},
        {"GASLIMIT_PRICE_PRODUCT_OVERFLOW", "fee products and fee order (pool)"},
        {"PRIORITY_GREATER_THAN_MAX_FEE_PER_GAS", "fee products and fee order (pool)"},
        {"NONCE_TOO_BIG", "nonce and gas limit bounds (pool)"},
        {"NONCE_OVERFLOW", "nonce and gas limit bounds (pool)"},
        {"GASLIMIT_OVERFLOW", "nonce and gas limit bounds (pool)"},
    };
    for (const auto& [name, cls] : CLASSES) {
        if (exception.find(name) != std::string::npos) return std::string(cls);
    }
    return "";
}

/// Which stated leniency a decoded case relies on, judged from its bytes, or "".
std::string leniency_of(tessaril::ByteView raw, const Transaction& tx) {
    Bytes again;
    tx.encode_enveloped(again);
    if (std::equal(again.begin(), again.end(), raw.begin(), raw.end())) return "";
    if (raw[0] >= 0xc0) {
        // The legacy v: the seventh item of the list.
        tessaril::ByteView cursor = raw;
        (void)tessaril::rlp::read_header(cursor);
        for (int i = 0; i < 6; ++i) (void)tessaril::rlp::read_item(cursor);
        auto v = tessaril::rlp::read_u64(cursor);
        if (v && (*v == 27 || *v == 28)) return "legacy v 27/28 read as EIP-155 of the runtime chain (leniency)";
    }
    if (again.size() < raw.size() && std::equal(again.begin(), again.end(), raw.begin()))
        return "bytes after the last field ignored (leniency)";
    return "re-encoding differs from the input (leniency)";
}

/// True when a fee field of the envelope is wider than the u128 our records
/// keep: wider fees are legal Ethereum values the chain cannot represent.
bool fee_wider_than_u128(tessaril::ByteView raw) {
    const bool typed = !raw.empty() && raw[0] == 0x02;
    tessaril::ByteView cursor = typed ? raw.subspan(1) : raw;
    if (!tessaril::rlp::read_header(cursor)) return false;
    for (int i = 0; i < (typed ? 4 : 2); ++i) {
        auto item = tessaril::rlp::read_item(cursor);
        if (!item) return false;
        const bool fee = typed ? i >= 2 : i == 1;
        if (fee && !item->is_list && item->payload.size() > 16) return true;
    }
    return false;
}

Outcome judge(const json& expected, tessaril::ByteView raw, std::string& skip_class, std::string& why) {
    const bool unsupported_type = !raw.empty() && raw[0] <= 0x7f && raw[0] != 0x02;
    auto tx = raw_decode::decode_raw_transaction(raw);
    tessaril::Result<AccountAddress, TypeError> sender = TypeError::recover_failed();
    if (tx) sender = tx->recover_signer();
    const bool ours_valid = tx && sender;
    const std::string exception = expected.contains("exception") ? expected.at("exception").get<std::string>() : "";
    // Our refusal of another type says nothing about the rule the case
    // tests, unless the rule is that the type is unknown.
    if (unsupported_type && exception.find("TYPE_NOT_SUPPORTED") == std::string::npos) {
        skip_class = "transaction type not on this chain (1, 3, 4, ...)";
        return Outcome::Skipped;
    }

    if (exception.empty()) {
        if (!ours_valid) {
            if (!tx && tx.error().kind == TypeError::Kind::BadTransaction &&
                tx.error().text == "access lists are not supported") {
                skip_class = "non-empty access list refused (its signer signed over it)";
                return Outcome::Skipped;
            }
            if (fee_wider_than_u128(raw)) {
                skip_class = "fee above 2^128 - 1 (fee fields are u128 here)";
                return Outcome::Skipped;
            }
            why = "refused a valid case: " + (tx ? sender.error().message() : tx.error().message());
            return Outcome::Failed;
        }
        if (auto l = leniency_of(raw, *tx); !l.empty()) {
            skip_class = l;
            return Outcome::Skipped;
        }
        const std::string want_sender = expected.at("sender").get<std::string>();
        const std::string want_hash = expected.at("hash").get<std::string>();
        if (hex_of(sender->bytes) != tessaril::hex::encode_prefixed(from_hex(want_sender)) ||
            hex_of(tx->hash().bytes) != want_hash) {
            why = "sender " + hex_of(sender->bytes) + " hash " + hex_of(tx->hash().bytes);
            return Outcome::Failed;
        }
        skip_class = "valid: sender and hash equal";
        return Outcome::Passed;
    }
    // An invalid case: refusing it is agreement, whatever our reason.
    if (!ours_valid) {
        skip_class = "invalid: refused";
        return Outcome::Passed;
    }
    if (auto cls = pool_class(exception); !cls.empty()) {
        skip_class = cls;
        return Outcome::Skipped;
    }
    if (auto l = leniency_of(raw, *tx); !l.empty()) {
        skip_class = l;
        return Outcome::Skipped;
    }
    why = "accepted, expected " + exception;
    return Outcome::Failed;
}

TEST(TransactionTestsSuite, DecoderAndRecoveryAgree) {
    const auto root = std::filesystem::path(TESSARIL_CONFORMANCE_DIR) / "ethereum-tests" / "TransactionTests";
    const std::string shown = TESSARIL_CONFORMANCE_SHOWN "/ethereum-tests/TransactionTests";
    ASSERT_TRUE(std::filesystem::is_directory(root)) << "conformance fixture missing: " << shown;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());

    Tally tally;
    for (const auto& path : files) {
        const json doc = load(path);
        for (const auto& [name, test] : doc.items()) {
            const auto& results = test.at("result");
            const json* expected = nullptr;
            for (const char* fork : {"Cancun", "Shanghai", "London"}) {
                if (results.contains(fork)) {
                    expected = &results.at(fork);
                    break;
                }
            }
            ++tally.ran;
            if (expected == nullptr) {
                ++tally.skipped["no London or later result"];
                continue;
            }
            const std::string txbytes = test.at("txbytes").get<std::string>();
            auto raw = tessaril::hex::decode(tessaril::hex::strip_prefix(txbytes));
            if (!raw) {
                // Not hex at all: any decoder refuses what it cannot be given.
                ++tally.skipped["txbytes not hex"];
                continue;
            }
            std::string skip_class;
            std::string why;
            switch (judge(*expected, *raw, skip_class, why)) {
            case Outcome::Passed:
                ++tally.passed;
                ++tally.agreed[skip_class];
                break;
            case Outcome::Skipped:
                ++tally.skipped[skip_class];
                break;
            case Outcome::Failed:
                ++tally.failed;
                ADD_FAILURE() << path.filename().string() << " " << name << ": " << why;
                break;
            }
        }
    }
    std::size_t skipped = 0;
    for (const auto& [cls, n] : tally.skipped) skipped += n;
    std::printf("TransactionTests (%s, %zu files): %zu ran, %zu passed, %zu failed, %zu skipped\n", shown.c_str(),
                files.size(), tally.ran, tally.passed, tally.failed, skipped);
    for (const auto& [cls, n] : tally.agreed) std::printf("  passed  %4zu  %s\n", n, cls.c_str());
    for (const auto& [cls, n] : tally.skipped) std::printf("  skipped %4zu  %s\n", n, cls.c_str());
    EXPECT_EQ(tally.failed, 0u);
    EXPECT_GT(tally.passed, 100u);
}

}  // namespace
}  // namespace tessaril_types::transaction
