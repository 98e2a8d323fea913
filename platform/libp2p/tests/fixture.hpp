/*
 * Parses the JSON key fixture from the test data directory on first use, keeps it for the rest of
 * the run and hands out a reference, next to a helper for its hex strings.
 */
#pragma once
// The js-libp2p fixture shared by this library's tests.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tessaril/hex.hpp"

namespace tessaril::libp2p::testing {

inline Bytes from_hex(const std::string& h) { return hex::decode(h).value(); }

inline const nlohmann::json& fixture() {
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/libp2p_keys.json");
        EXPECT_TRUE(in.good()) << "missing fixture libp2p_keys.json";
        return nlohmann::json::parse(in);
    }();
    return doc;
}

}  // namespace tessaril::libp2p::testing
