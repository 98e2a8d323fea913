/*
 * Checks verification verdicts against a JSON fixture of known signatures and altered copies of
 * them, then against wrong sizes and random corruption, and pins the key and signature sizes of
 * the three parameter sets. The fixture is parsed once and shared read-only, so the tests can run
 * in any order. The verdict tests decode their inputs from hex and put them through one list of
 * verifiers, the dispatched one and each back end the CPU can run, so a failure names the
 * implementation that went wrong.
 */
#include "tessaril/mldsa.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "mldsa_impl.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/testing/seed.hpp"

namespace tessaril::mldsa {
namespace {

const nlohmann::json& fixture() {
    // Parsed on the first call and kept for the process. A missing or malformed file makes parse
    // throw, which fails the calling test, and the next call tries again.
    static const nlohmann::json doc = [] {
        std::ifstream in(std::string(TESSARIL_TEST_DATA_DIR) + "/mldsa.json");
        return nlohmann::json::parse(in);
    }();
    return doc;
}

Bytes unhex(const nlohmann::json& text) { return *hex::decode(text.get<std::string>()); }

ParamSet set_named(const std::string& name) {
    if (name == "ML-DSA-44") return ParamSet::MlDsa44;
    if (name == "ML-DSA-65") return ParamSet::MlDsa65;
    return ParamSet::MlDsa87;
}

// verify() itself, then each back end forced (AVX2 only where the CPU has it).
struct Verifier {
    const char* name;
    bool (*verify)(ParamSet, ByteView, ByteView, ByteView, ByteView) noexcept;
};
std::vector<Verifier> verifiers() {
    std::vector<Verifier> v{{"dispatched", &mldsa::verify}, {"portable", &detail::verify_with<detail::PortableArith>}};
    // The dispatched entry settles on one back end per process, so on a CPU with AVX2 it is the
    // explicit entry above that gets the portable code tested too.
    if (detail::cpu_has_avx2()) v.push_back({"avx2", &detail::verify_with<detail::Avx2Arith>});
    return v;
}

TEST(MlDsa, VerdictsMatchNoble) {
    const auto& sets = fixture()["sets"];
    ASSERT_EQ(sets.size(), 3u);
    for (const auto& s : sets) {
        const ParamSet set = set_named(s["name"]);
        const Bytes pk = unhex(s["public_key"]);
        ASSERT_EQ(pk.size(), public_key_size(set));
        int valid = 0;
        for (const auto& c : s["cases"]) {
            SCOPED_TRACE(s["name"].get<std::string>() + ": " + c["name"].get<std::string>());
            const auto& base = s["signatures"][c["signature"].get<std::size_t>()];
            Bytes sig = unhex(base["signature"]);
            ASSERT_EQ(sig.size(), signature_size(set));
            // A case is a base signature with single bytes replaced, each write being an offset
            // and the new value. An offset past the end makes at() throw instead of writing
            // outside the buffer.
            for (const auto& w : c["writes"]) sig.at(w[0].get<std::size_t>()) = w[1].get<std::uint8_t>();
            const Bytes msg = unhex(c.contains("message") ? c["message"] : base["message"]);
            const Bytes ctx = unhex(c.contains("context") ? c["context"] : base["context"]);
            for (const Verifier& verifier : verifiers())
                EXPECT_EQ(verifier.verify(set, pk, msg, ctx, sig), c["valid"].get<bool>()) << verifier.name;
            // Counts the verdicts the fixture expects, not those returned, so the check after the
            // loop guards the fixture itself.
            valid += c["valid"].get<bool>();
        }
        // Every base signature verifies as made (the 255-byte context one included).
        EXPECT_EQ(valid, static_cast<int>(s["signatures"].size()));
    }
}

TEST(MlDsa, RefusesMalformedSizes) {
    const auto& s = fixture()["sets"][0];  // ML-DSA-44
    const Bytes pk = unhex(s["public_key"]);
    const Bytes sig = unhex(s["signatures"][1]["signature"]);
    const Bytes msg = unhex(s["signatures"][1]["message"]);
    const Bytes ctx = unhex(s["signatures"][1]["context"]);
    // The unaltered inputs must pass first; otherwise the refusals below could have another cause
    // than the altered argument.
    ASSERT_TRUE(verify(ParamSet::MlDsa44, pk, msg, ctx, sig));

    // 255 bytes is the longest context allowed, so 256 is the first length to refuse.
    const Bytes long_context(256, 0x41);
    const Bytes short_sig(sig.begin(), sig.end() - 1);
    Bytes long_sig = sig;
    long_sig.push_back(0);
    const Bytes short_pk(pk.begin(), pk.end() - 1);
    Bytes long_pk = pk;
    long_pk.push_back(0);
    struct Case { const char* name; ParamSet set; ByteView pk, ctx, sig; };
    const Case cases[] = {
        {"signature one byte short", ParamSet::MlDsa44, pk, ctx, short_sig},
        {"signature one byte long", ParamSet::MlDsa44, pk, ctx, long_sig},
        {"public key one byte short", ParamSet::MlDsa44, short_pk, ctx, sig},
        {"public key one byte long", ParamSet::MlDsa44, long_pk, ctx, sig},
        {"context of 256 bytes", ParamSet::MlDsa44, pk, long_context, sig},
        {"another parameter set", ParamSet::MlDsa65, pk, ctx, sig},
        {"empty inputs", ParamSet::MlDsa87, {}, {}, {}},
    };
    for (const Verifier& verifier : verifiers())
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(verifier.name) + ": " + c.name);
            EXPECT_FALSE(verifier.verify(c.set, c.pk, msg, c.ctx, c.sig));
        }
}

TEST(MlDsa, RandomCorruptionIsRefused) {
    // Signatures are outside input: any corruption must give false, never a
    // crash or an out-of-bounds read (the sanitizer run watches for those).
    std::mt19937_64 rng(testing::test_seed("MlDsa.RandomCorruptionIsRefused"));
    for (const auto& s : fixture()["sets"]) {
        const ParamSet set = set_named(s["name"]);
        const Bytes pk = unhex(s["public_key"]);
        const auto& base = s["signatures"][1];
        const Bytes good = unhex(base["signature"]);
        const Bytes msg = unhex(base["message"]);
        const Bytes ctx = unhex(base["context"]);
        for (int i = 0; i < 40; ++i) {
            Bytes sig = good;
            const int writes = 1 + static_cast<int>(rng() % 3);
            // The mask is 1 to 255, never 0, so each write changes the byte it hits.
            for (int w = 0; w < writes; ++w) sig[rng() % sig.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            SCOPED_TRACE(s["name"].get<std::string>() + " corruption " + std::to_string(i));
            for (const Verifier& verifier : verifiers()) EXPECT_FALSE(verifier.verify(set, pk, msg, ctx, sig)) << verifier.name;
        }
    }
}

TEST(MlDsa, SizesPerSet) {
    struct Case { ParamSet set; std::size_t pk, sig; };
    // The sizes are literals, not taken from Params, so a wrong field there cannot shift both
    // sides. They follow from the layout: for ML-DSA-44, 32 + 4 * 320 = 1312 and 32 + 4 * 576 + 80
    // + 4 = 2420.
    const Case cases[] = {
        {ParamSet::MlDsa44, 1312, 2420},
        {ParamSet::MlDsa65, 1952, 3309},
        {ParamSet::MlDsa87, 2592, 4627},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(public_key_size(c.set), c.pk);
        EXPECT_EQ(signature_size(c.set), c.sig);
    }
}

}  // namespace
}  // namespace tessaril::mldsa
