/*
 * Checks the trie root function against known Ethereum roots, first with a small table of literal
 * tries and then with the JSON files of a conformance directory. Both gather their entries in a
 * std::map, which supplies the sorted, duplicate-free input that the root function demands, and
 * compare roots as prefixed hex text. For the JSON files, each test's insertions and deletions are
 * replayed into a fresh map, and only the final state is hashed. Tallies run across all files and
 * are checked at the end.
 */
#include "tessaril/trie.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"

namespace tessaril::trie {
namespace {

namespace fs = std::filesystem;

// Keys as std::string: gcc 12 at -O3 warns falsely (stringop-overread) on
// std::map<std::vector<uint8_t>, ...> comparisons.
using Map = std::map<std::string, Bytes>;

std::string root_hex(const Map& m) {
    std::vector<Entry> entries;
    // std::string compares its characters as unsigned bytes, so map order matches the bytewise
    // order that root checks, even for bytes from 0x80 up. Entries are views, so the loop must
    // bind by reference: a copied pair would be gone before root reads it.
    for (const auto& [k, v] : m) entries.push_back({as_bytes(k), v});
    return hex::encode_prefixed(root(entries));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string key(std::string_view s) { return std::string(s); }

TEST(TrieRoot, KnownRoots) {
    struct Case {
        const char* name;
        Map entries;
        const char* root;
    };
    // In the last case "doe" is 64 6f 65 and "dog" is 64 6f 67: five nibbles (6 4 6 f 6) go into
    // the extension, and the branch splits on 5 against 7. Under 7, "dog" ends at once, so its
    // value fills a second branch that also leads to "dogglesworth".
    const Case cases[] = {
        {"no entries", {}, "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421"},
        // A lone leaf whose encoding is under 32 bytes is still hashed at the root.
        {"one short leaf", {{key("A"), text("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")}},
         "0xd23786fb4a010da3ce639d66d5e904a11dbc02746d1ce25029e53290cabf28ab"},
        // "dog" is a prefix of "doge": its value sits in a branch node.
        {"prefix key in a branch",
         {{key("do"), text("verb")}, {key("horse"), text("stallion")}, {key("doge"), text("coin")},
          {key("dog"), text("puppy")}},
         "0x5991bb8c6514148a29db676a14ac506cd2cd5775ace63c30a4fe457715e9ac84"},
        {"extension then branch",
         {{key("doe"), text("reindeer")}, {key("dog"), text("puppy")}, {key("dogglesworth"), text("cat")}},
         "0x8aad789dff2f538bca5d8ea56e8abe10f4c7ba3a5dea95fea4cd6e7c3a1168d3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(root_hex(c.entries), c.root);
    }
}

// The committed conformance files: "in" is a list of [key, value] pairs
// applied in order (null deletes) or an object; keys and values starting
// with 0x are hex, others raw text. Secure tries hash every key first.
Bytes decode_field(const std::string& s) {
    if (s.rfind("0x", 0) == 0) {
        auto r = hex::decode(s.substr(2));
        // EXPECT rather than ASSERT, since ASSERT needs a void function; bad hex marks the test
        // failed and continues with empty bytes.
        EXPECT_TRUE(r) << s;
        return r ? *r : Bytes{};
    }
    return text(s);
}

// Skipped tests are not part of ran.
struct SuiteCounts {
    int ran = 0, passed = 0, failed = 0, skipped = 0;
};

void run_file(const fs::path& path, bool secure, SuiteCounts& counts) {
    std::ifstream in(path);
    // A failed ASSERT leaves only this function, so the caller goes on to the next file.
    ASSERT_TRUE(in) << path;
    const auto doc = nlohmann::json::parse(in);
    for (const auto& [name, test] : doc.items()) {
        SCOPED_TRACE(path.filename().string() + ": " + name);
        Map state;
        auto apply = [&](const std::string& k, const nlohmann::json& v) {
            Bytes key = decode_field(k);
            // Hashing comes before the delete-or-store choice, so a deletion looks up the same
            // hashed key that an earlier insertion stored.
            if (secure) {
                const auto h = keccak::keccak256(key);
                key.assign(h.begin(), h.end());
            }
            // An empty value deletes, as a null does.
            if (v.is_null() || v.get<std::string>().empty())
                state.erase(std::string(as_chars(key)));
            else
                state[std::string(as_chars(key))] = decode_field(v.get<std::string>());
        };
        const auto& input = test.at("in");
        if (input.is_array()) {
            // List order matters: a later pair may overwrite or delete an earlier one.
            for (const auto& pair : input) apply(pair.at(0).get<std::string>(), pair.at(1));
        } else {
            for (const auto& [k, v] : input.items()) apply(k, v);
        }
        ++counts.ran;
        const std::string got = root_hex(state);
        const std::string want = test.at("root").get<std::string>();
        EXPECT_EQ(got, want);
        if (got == want)
            ++counts.passed;
        else
            ++counts.failed;
    }
}

TEST(TrieRoot, ConformanceSuite) {
    const fs::path dir = fs::path(TESSARIL_CONFORMANCE_DIR) / "ethereum-tests" / "TrieTests";
    ASSERT_TRUE(fs::is_directory(dir)) << "conformance fixture missing: " TESSARIL_CONFORMANCE_SHOWN
                                          "/ethereum-tests/TrieTests";
    SuiteCounts counts;
    int files = 0;
    for (const auto& file : fs::directory_iterator(dir)) {
        const std::string name = file.path().filename().string();
        if (file.path().extension() != ".json") continue;
        ++files;
        if (name == "trietestnextprev.json") {
            // Tests key iteration (next/previous), not roots.
            std::ifstream in(file.path());
            // Counts the file's top-level tests, the same unit as ran.
            counts.skipped += static_cast<int>(nlohmann::json::parse(in).size());
            continue;
        }
        // The file name alone selects key hashing; find is case-sensitive, hence both spellings.
        const bool secure = name.find("secure") != std::string::npos || name.find("Secure") != std::string::npos;
        run_file(file.path(), secure, counts);
    }
    std::printf("TrieTests (%s, %d files): %d ran, %d passed, %d failed, %d skipped\n",
                TESSARIL_CONFORMANCE_SHOWN "/ethereum-tests/TrieTests", files, counts.ran, counts.passed, counts.failed,
                counts.skipped);
    if (counts.skipped > 0) std::printf("  skipped %d: key iteration tests (trietestnextprev.json), not roots\n", counts.skipped);
    // Without this floor, a directory with no JSON files would pass with zero failures.
    EXPECT_GT(counts.ran, 20);
    EXPECT_EQ(counts.failed, 0);
}

}  // namespace
}  // namespace tessaril::trie
