#pragma once
// Helpers shared by the precompile tests.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessaril/hex.hpp"
#include "tessaril/precompiles.hpp"

namespace tessaril::precompiles::testing {

using Status = PrecompileResult::Status;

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
