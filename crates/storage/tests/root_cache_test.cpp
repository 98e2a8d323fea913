/*
 * Checks how a RootCache uses its generation counter to turn away roots that were read before a
 * later invalidation. Lookups and begin_priming hand out the current generation; insert and prime
 * take it back and are refused once forget has moved it on. A single table-driven test gives each
 * script its own cache, so the rows share no state and their order does not matter. The helpers
 * repeat one byte, so address(1) and storage_key(1) mean the same address.
 */
#include "tessaril/storage/root_cache.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tessaril_storage::db {
namespace {

AddressKey address(std::uint8_t fill) {
    AddressKey a;
    a.fill(fill);
    return a;
}

StorageRoot root(std::uint8_t fill) {
    StorageRoot r;
    r.fill(fill);
    return r;
}

// Only the first 20 of the 52 bytes carry the fill, and the other 32 stay zero. The cache matches
// on that prefix, so storage_key(1) invalidates address(1).
tessaril::Bytes storage_key(std::uint8_t fill) {
    tessaril::Bytes key(52, 0);
    std::fill_n(key.begin(), 20, fill);
    return key;
}

void forget_one(RootCache& cache, const tessaril::Bytes& key) {
    const tessaril::ByteView view(key);
    cache.forget(std::span(&view, 1));
}

// Each row is a small script over a fresh cache; its name says which rule it guards.
TEST(RootCache, GenerationRules) {
    struct Case {
        const char* name;
        std::function<void(RootCache&)> script;
    };
    const Case cases[] = {
        {"a fresh cache is empty, unprimed, at generation 0",
         [](RootCache& c) {
             const auto miss = c.lookup(address(1));
             EXPECT_FALSE(miss.root);
             EXPECT_EQ(miss.generation, 0u);
             // Comparing with an engaged optional tells generation 0 apart from nullopt, which
             // means that priming is over.
             EXPECT_EQ(c.begin_priming(), std::optional<std::uint64_t>(0));
             EXPECT_FALSE(c.primed());
         }},
        {"an insert at the generation seen by the lookup lands",
         [](RootCache& c) {
             const auto miss = c.lookup(address(1));
             EXPECT_TRUE(c.insert(address(1), root(9), miss.generation));
             EXPECT_EQ(c.lookup(address(1)).root, root(9));
         }},
        {"an insert after an invalidation is refused",
         [](RootCache& c) {
             const auto miss = c.lookup(address(1));
             forget_one(c, storage_key(2));  // any write to storage moves the generation
             // The key named address 2, yet the insert for address 1 fails too: its generation is
             // 0 and the cache is now at 1.
             EXPECT_FALSE(c.insert(address(1), root(9), miss.generation));
             EXPECT_FALSE(c.lookup(address(1)).root);
         }},
        {"priming lands, sets primed, and ends further priming",
         [](RootCache& c) {
             const auto g0 = c.begin_priming();
             // A failed ASSERT returns from this lambda only, so an empty g0 is never dereferenced
             // below and the later rows still run.
             ASSERT_TRUE(g0);
             const std::pair<AddressKey, StorageRoot> scan[] = {{address(1), root(1)}, {address(2), root(2)}};
             EXPECT_TRUE(c.prime(scan, *g0));
             EXPECT_TRUE(c.primed());
             EXPECT_EQ(c.size(), 2u);
             EXPECT_EQ(c.begin_priming(), std::nullopt);
         }},
        {"priming after an invalidation is discarded and stays unprimed",
         [](RootCache& c) {
             const auto g0 = c.begin_priming();
             forget_one(c, storage_key(7));
             const std::pair<AddressKey, StorageRoot> scan[] = {{address(1), root(1)}};
             EXPECT_FALSE(c.prime(scan, *g0));
             EXPECT_FALSE(c.primed());
             EXPECT_EQ(c.size(), 0u);
             // A discarded scan does not use up priming: the next attempt is offered generation 1.
             EXPECT_EQ(c.begin_priming(), std::optional<std::uint64_t>(1));
         }},
        {"priming replaces an entry already cached",
         [](RootCache& c) {
             EXPECT_TRUE(c.insert(address(1), root(5), 0));
             const std::pair<AddressKey, StorageRoot> scan[] = {{address(1), root(6)}};
             // Generation 0 is still accepted here because an insert, unlike forget, does not
             // advance the counter.
             EXPECT_TRUE(c.prime(scan, 0));
             EXPECT_EQ(c.lookup(address(1)).root, root(6));
         }},
        {"invalidation keeps primed and drops only its address",
         [](RootCache& c) {
             const std::pair<AddressKey, StorageRoot> scan[] = {{address(1), root(1)}, {address(2), root(2)}};
             ASSERT_TRUE(c.prime(scan, 0));
             forget_one(c, storage_key(1));
             EXPECT_TRUE(c.primed());
             EXPECT_FALSE(c.lookup(address(1)).root);
             EXPECT_EQ(c.lookup(address(2)).root, root(2));
             EXPECT_EQ(c.generation(), 1u);
         }},
        {"a key of exactly 20 bytes names its address",
         [](RootCache& c) {
             ASSERT_TRUE(c.insert(address(3), root(3), 0));
             forget_one(c, tessaril::Bytes(20, 3));
             EXPECT_FALSE(c.lookup(address(3)).root);
         }},
        {"a key shorter than an address clears every root",
         [](RootCache& c) {
             ASSERT_TRUE(c.insert(address(1), root(1), 0));
             ASSERT_TRUE(c.insert(address(2), root(2), 0));
             // With 19 bytes the key cannot name one full address, so address 2 goes as well,
             // though its bytes do not match.
             forget_one(c, tessaril::Bytes(19, 1));
             EXPECT_EQ(c.size(), 0u);
             EXPECT_EQ(c.generation(), 1u);
         }},
        {"several keys raise the generation once; no keys not at all",
         [](RootCache& c) {
             const auto k1 = storage_key(1);
             const auto k2 = storage_key(2);
             // Three keys with a duplicate still make one step, from 0 to 1, because the counter
             // moves per call.
             const tessaril::ByteView keys[] = {k1, k2, k1};
             c.forget(keys);
             EXPECT_EQ(c.generation(), 1u);
             c.forget({});
             EXPECT_EQ(c.generation(), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts that pass a literal 0 as the generation rely on this cache being new for each
        // row.
        RootCache cache;
        c.script(cache);
    }
}

}  // namespace
}  // namespace tessaril_storage::db
