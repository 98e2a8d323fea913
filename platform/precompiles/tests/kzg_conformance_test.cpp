// The public c-kzg-4844 verify_kzg_proof vectors, run through the point
// evaluation precompile: a correct opening answers the blob constants at the
// full price, every other case (wrong proof, malformed point or scalar) is a
// Failure that takes all the gas.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/precompiles.hpp"

namespace tessaril::precompiles {
namespace {

namespace fs = std::filesystem;
using Status = PrecompileResult::Status;

// The vectors are flat YAML: "  key: '0x…'" lines under "input:", then
// "output: true|false|null".
std::map<std::string, std::string> read_case(const fs::path& file) {
    std::map<std::string, std::string> fields;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        key.erase(0, key.find_first_not_of(' '));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" '"));
        while (!value.empty() && (value.back() == '\'' || value.back() == ' ' || value.back() == '\r')) value.pop_back();
        fields[key] = value;
    }
    return fields;
}

// Malformed vectors carry text of the wrong length; any such field makes an
// input the precompile must refuse, so it is fed as zeros of the right size
// only when it decodes to that size.
Bytes field(const std::map<std::string, std::string>& c, const std::string& key, std::size_t size, bool& ok) {
    auto it = c.find(key);
    if (it == c.end()) {
        ok = false;
        return Bytes(size, 0);
    }
    auto bytes = hex::decode(hex::strip_prefix(it->second));
    if (!bytes || bytes->size() != size) {
        ok = false;
        return Bytes(size, 0);
    }
    return *bytes;
}

TEST(PointEvaluationConformance, CKzgVerifyProofVectors) {
    const fs::path dir = fs::path(TESSARIL_CONFORMANCE_DIR) / "kzg" / "verify_kzg_proof" / "kzg-mainnet";
    ASSERT_TRUE(fs::is_directory(dir)) << "conformance fixture missing: " TESSARIL_CONFORMANCE_SHOWN
                                          "/kzg/verify_kzg_proof/kzg-mainnet";
    int ran = 0, passed = 0, failed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto c = read_case(entry.path() / "data.yaml");
        SCOPED_TRACE(entry.path().filename().string());
        ++ran;
        bool well_formed = true;
        const Bytes commitment = field(c, "commitment", 48, well_formed);
        const Bytes z = field(c, "z", 32, well_formed);
        const Bytes y = field(c, "y", 32, well_formed);
        const Bytes proof = field(c, "proof", 48, well_formed);
        const bool valid = c.count("output") != 0 && c.at("output") == "true";

        Bytes hash = precompiles::sha256(commitment, 1'000'000).output;
        hash[0] = 0x01;
        Bytes input = hash;
        for (const Bytes* part : {&z, &y, &commitment, &proof}) input.insert(input.end(), part->begin(), part->end());

        const auto r = point_evaluation(input, 60'000);
        bool ok = false;
        if (valid && well_formed) {
            ok = r.status == Status::Success && r.gas_used == 50'000 && r.output.size() == 64 && r.output[30] == 0x10 &&
                 r.output[31] == 0x00;
        } else {
            ok = r.status == Status::Failure && r.gas_used == 60'000 && r.output.empty();
        }
        EXPECT_TRUE(ok) << "expected " << (valid ? "an answer" : "a refusal");
        ok ? ++passed : ++failed;
    }
    std::printf("c-kzg verify_kzg_proof via point evaluation: %d ran, %d passed, %d failed, 0 skipped\n", ran, passed,
                failed);
    EXPECT_GT(ran, 100);
}

}  // namespace
}  // namespace tessaril::precompiles
