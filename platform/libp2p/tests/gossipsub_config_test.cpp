/*
 * Passes configurations to validate and compares the refusal text word for word, so the wording
 * and the order of the numbers in it are part of what is tested. Fields that a test leaves alone
 * keep their defaults, and the defaults must pass by themselves.
 */
#include <gtest/gtest.h>

#include "tessaril/libp2p/gossipsub_config.hpp"

namespace tessaril::libp2p::gossipsub {
namespace {

TEST(GossipsubConfig, DefaultsPass) { EXPECT_TRUE(validate(Config{})); }

TEST(GossipsubConfig, MeshDegreesAreChecked) {
    struct Case {
        const char* name;
        std::size_t d, d_lo, d_hi, d_out;
        std::string refusal;  ///< empty: accepted
    };
    // Two rules are covered: the order D_out <= D_lo <= D <= D_hi, and twice D_out being at most
    // D. With D 6, an outbound minimum of 3 just fits and 4 gives 8, which is refused. A minimum
    // of 5 breaks both rules and is reported as the order error.
    const Case cases[] = {
        {"outbound 3 of 6 accepted", 6, 4, 12, 3, ""},
        {"outbound 4 of 6 refused", 6, 4, 12, 4, "twice the outbound minimum 4 exceeds the mesh degree 6"},
        {"the BFT mesh", 6, 4, 12, 2, ""},
        {"outbound above the low mark", 6, 4, 12, 5,
         "mesh degrees must satisfy D_out <= D_lo <= D <= D_hi (D_out 5, D_lo 4, D 6, D_hi 12)"},
        {"low mark above D", 6, 7, 12, 2,
         "mesh degrees must satisfy D_out <= D_lo <= D <= D_hi (D_out 2, D_lo 7, D 6, D_hi 12)"},
        {"D above the high mark", 13, 4, 12, 2,
         "mesh degrees must satisfy D_out <= D_lo <= D <= D_hi (D_out 2, D_lo 4, D 13, D_hi 12)"},
        {"all equal", 4, 4, 4, 2, ""},
        {"no outbound minimum", 1, 0, 1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.mesh_n = c.d;
        cfg.mesh_n_low = c.d_lo;
        cfg.mesh_n_high = c.d_hi;
        cfg.mesh_outbound_min = c.d_out;
        auto r = validate(cfg);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.refusal);
        }
    }
}

TEST(GossipsubConfig, GossipHistoryWithinTheCache) {
    Config cfg;
    cfg.history_gossip = 6;
    ASSERT_FALSE(validate(cfg));
    EXPECT_EQ(validate(cfg).error().message(), "history_gossip 6 exceeds history_length 5");
}

}  // namespace
}  // namespace tessaril::libp2p::gossipsub
