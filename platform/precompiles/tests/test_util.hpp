#pragma once
// Helpers shared by the precompile tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessaril/hex.hpp"
#include "tessaril/precompiles.hpp"

namespace tessaril::precompiles::testing {

using Status = PrecompileResult::Status;

/// A gas limit no call reaches: the price alone decides.
constexpr std::uint64_t MAX_GAS = std::numeric_limits<std::uint64_t>::max();

/// `v` as one 32-byte big-endian word in hex, as precompile inputs take lengths.
inline std::string word(std::uint64_t v) {
    std::string s(64, '0');
    for (int i = 63; v != 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = "0123456789abcdef"[v & 15];
    return s;
}

inline Bytes from_hex(std::string_view text) {
    auto bytes = hex::decode(text);
    EXPECT_TRUE(bytes) << "bad hex in a test case: " << text;
    return bytes ? *bytes : Bytes{};
}

inline std::string to_hex(ByteView bytes) { return hex::encode(bytes); }

inline std::string status_name(Status s) {
    switch (s) {
    case Status::Success: return "Success";
    case Status::OutOfGas: return "OutOfGas";
    case Status::Failure: return "Failure";
    }
    return "?";
}

inline const nlohmann::json& fixture() {
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/precompiles.json");
        EXPECT_TRUE(in) << "missing fixture precompiles.json";
        return in ? nlohmann::json::parse(in) : nlohmann::json::object();
    }();
    return doc;
}

/// Asserts the shape every refused call must have: all gas gone, no output.
inline void expect_refused(const PrecompileResult& r, Status status, std::uint64_t gas_limit) {
    EXPECT_EQ(status_name(r.status), status_name(status));
    EXPECT_EQ(r.gas_used, gas_limit);
    EXPECT_TRUE(r.output.empty());
}

}  // namespace tessaril::precompiles::testing
