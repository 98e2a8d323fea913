// The proposal store: key bytes, the 'p' JSON golden, lookups by round and
// id, records that no longer decode, and pruning by height that leaves the
// chain's certificates alone.

#include "tessaril/consensus_bft/store.hpp"

#include <gtest/gtest.h>

#include "../../consensus/tests/support.hpp"
#include "tessaril/consensus/chain.hpp"
#include "tessaril/consensus_bft/part_json.hpp"
#include "tessaril/hex.hpp"

namespace {

using namespace tessaril_bft;
using namespace tessaril_bft::store;
using tessaril::Bytes;

// One byte repeated, so expected keys are easy to write down and ids sort by n.
ValueId vid(std::uint8_t n) {
    ValueId v;
    v.bytes.fill(n);
    return v;
}
Address addr(std::uint8_t n) {
    Address a;
    a.bytes.fill(n);
    return a;
}
// The id is set by hand and not derived from the bytes, so values with the same content can still
// count as different ones.
ProposedValue value(std::uint64_t h, Round r, std::uint8_t id) {
    return ProposedValue{Height(h),          r, Round::nil(), addr(0xAB), Value{vid(id), SharedBytes(Bytes{'{', '}'})},
                         ct::Validity::Valid};
}
// The signature bytes count from 0 to 63, so a swapped or shifted half would show in the JSON.
// `fill` changes only the proposer, in the outer record and in the init part alike.
ProposalParts parts(std::uint64_t h, std::uint8_t fill) {
    ed::Signature sig;
    for (std::size_t i = 0; i < 64; ++i) sig.bytes[i] = static_cast<std::uint8_t>(i);
    return ProposalParts{Height(h),
                         Round::some(0),
                         addr(fill),
                         {ProposalPart{ProposalInit{Height(h), Round::some(0), Round::nil(), addr(fill)}},
                          ProposalPart{ProposalData{SharedBytes(Bytes{1, 2, 255})}}, ProposalPart{ProposalFin{sig}}}};
}

// t comes before store because members are built in order of declaration and the store needs the
// open database.
struct Fixture {
    tessaril_consensus::testing::TestDb t;
    ProposalStore store{t.db};
    // Counts the records under one prefix byte across all heights, whether or not they decode.
    std::size_t count(std::uint8_t prefix) const {
        const std::array<std::uint8_t, 1> p{prefix};
        return t.db.iter_prefix(CF, p)->size();
    }
};

TEST(ProposalStoreKeys, BigEndianWithNilAsFourFFBytes) {
    // The key is the prefix 'u', eight bytes of height, four of round and 32 of id, 45 bytes in
    // all. Big-endian numbers make byte order the same as numeric order, on which pruning by
    // height and finding the lowest round first depend.
    EXPECT_EQ(tessaril::hex::encode(undecided_key(Height(0x0102), Round::some(3), vid(0xEE))),
              "75"
              "0000000000000102"
              "00000003" +
                  std::string(64, 'e'));
    // Nil becomes the largest four-byte value and therefore sorts behind the numbered rounds of
    // its height.
    EXPECT_EQ(tessaril::hex::encode(undecided_key(Height(7), Round::nil(), vid(1))),
              "75"
              "0000000000000007"
              "ffffffff" +
                  tessaril::hex::encode(vid(1).bytes));
    // Parts keys start with 'p' and carry no round, so there is one record per height and value
    // id.
    EXPECT_EQ(tessaril::hex::encode(parts_key(Height(7), vid(2))),
              "70"
              "0000000000000007" +
                  tessaril::hex::encode(vid(2).bytes));
}

TEST(ProposalStoreParts, JsonGoldenAndReadBack) {
    Fixture f;
    const ProposalParts p = parts(7, 0xAB);
    ASSERT_TRUE(f.store.store_parts(Height(7), vid(1), p));
    ASSERT_TRUE(f.store.store_parts(Height(7), vid(1), p));
    EXPECT_EQ(f.count(PARTS_PREFIX), 1u) << "a second write replaces the record";
    const auto raw = *f.t.db.get(CF, parts_key(Height(7), vid(1)));
    std::string sig;
    std::string s2;
    // Numbers 0 to 31 go into the first half and 32 to 63 into the second; the modulo test leaves
    // out the comma before the first number of each.
    for (int i = 0; i < 64; ++i) {
        std::string& out = i < 32 ? sig : s2;
        if (i % 32) out += ',';
        out += std::to_string(i);
    }
    const std::string expected = "{\"height\":7,\"round\":{\"Some\":0},\"proposer\":\"" + addr(0xAB).to_string() +
                                 "\",\"parts\":[{\"Init\":{\"height\":7,\"round\":{\"Some\":0},\"pol_round\":\"Nil\","
                                 "\"proposer\":\"" +
                                 addr(0xAB).to_string() +
                                 "\"}},{\"Data\":{\"data\":[1,2,255]}},{\"Fin\":{\"signature\":{\"R_bytes\":[" + sig +
                                 "],\"s_bytes\":[" + s2 + "]}}}]}";
    EXPECT_EQ(std::string(raw->begin(), raw->end()), expected);
    auto back = f.store.parts(Height(7), vid(1));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, p);
    // The read itself succeeds and the optional inside is empty, unlike a record that fails to
    // decode.
    EXPECT_FALSE(*f.store.parts(Height(7), vid(2))) << "absent is none";
}

TEST(ProposalStoreParts, ReaderRules) {
    Fixture f;
    const std::string good = streaming::to_json(parts(3, 0x11));
    struct Case {
        std::string text;
        bool ok;
    };
    std::string lowered = streaming::to_json(parts(3, 0xAB));
    // Each pass rewrites four digits until no upper-case run is left, which covers both places
    // where the address appears.
    for (std::size_t at; (at = lowered.find("ABAB")) != std::string::npos;) lowered.replace(at, 4, "abab");
    std::string prefixed = good;
    // The searched text is 12 characters long, so adding 12 lands on the first digit of the
    // address. Only the first occurrence, the outer proposer, is changed.
    prefixed.replace(prefixed.find("\"proposer\":\"") + 12, 0, "0x");
    std::string short_hex = good;
    // Removes one digit, which leaves the address with an odd number of them.
    short_hex.erase(short_hex.find("\"proposer\":\"") + 12, 1);
    const std::vector<Case> cases = {
        {lowered, true},
        {prefixed, false},
        {short_hex, false},
        {good.substr(0, good.size() - 3), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ValueId id = vid(static_cast<std::uint8_t>(i));
        // Written straight to the database, since the store's own writer would not produce such
        // text.
        ASSERT_TRUE(f.t.db.put(
            CF, parts_key(Height(3), id),
            tessaril::ByteView(reinterpret_cast<const std::uint8_t*>(cases[i].text.data()), cases[i].text.size())));
        auto got = f.store.parts(Height(3), id);
        // A record that does not parse is reported as an error here, whereas the undecided reads
        // tested below skip it.
        EXPECT_EQ(got.has_value(), cases[i].ok) << cases[i].text;
        if (i == 0 && got) {
            EXPECT_EQ(**got, parts(3, 0xAB)) << "lower-case digits read as the same address";
        }
    }
}

TEST(ProposalStoreUndecided, RoundsIdsAndUndecodableRecords) {
    Fixture f;
    // The writer refuses a nil round, so the nil-key records below have to be put in directly.
    EXPECT_EQ(f.store.store_undecided(value(4, Round::nil(), 9)).error().message(), "round should not be nil");
    // A record under the nil round's key sorts after every numbered round.
    const auto encoded = *codec::proto::ProtobufCodec{}.encode(value(4, Round::some(7), 9));
    // The key says nil but the value inside says round 7, so the round that comes back later tells
    // which record was read.
    ASSERT_TRUE(f.t.db.put(CF, undecided_key(Height(4), Round::nil(), vid(9)), encoded));
    ASSERT_TRUE(f.t.db.put(CF, undecided_key(Height(4), Round::nil(), vid(5)), encoded));
    // Round 2 is stored before round 0, so finding round 0 first below cannot be due to the order
    // of writing.
    ASSERT_TRUE(f.store.store_undecided(value(4, Round::some(2), 5)));
    ASSERT_TRUE(f.store.store_undecided(value(4, Round::some(0), 5)));
    ASSERT_TRUE(f.store.store_undecided(value(4, Round::some(0), 6)));
    ASSERT_TRUE(f.store.store_undecided(value(4, Round::some(0), 6)));
    // Garbage under a key of round 0: skipped by every read.
    ASSERT_TRUE(f.t.db.put(CF, undecided_key(Height(4), Round::some(0), vid(1)), Bytes{0xFF, 0xFF}));

    auto r0 = *f.store.undecided(Height(4), Round::some(0));
    ASSERT_EQ(r0.size(), 2u) << "the same value twice in a round leaves one record; garbage is left out";
    // Within a round the records come in key order, that is, by id.
    EXPECT_EQ(r0[0].value.id(), vid(5));
    EXPECT_EQ(r0[1].value.id(), vid(6));
    EXPECT_TRUE(f.store.undecided(Height(4), Round::some(1))->empty());
    EXPECT_EQ(f.store.undecided(Height(4), Round::nil())->size(), 2u);

    auto by_id = *f.store.undecided_by_id(Height(4), vid(5));
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->round, Round::some(0)) << "the lowest round first";
    auto nil_by_id = *f.store.undecided_by_id(Height(4), vid(9));
    ASSERT_TRUE(nil_by_id);
    EXPECT_EQ(nil_by_id->round, Round::some(7)) << "the record under the nil key, found after every numbered round";
    // The garbage is the only record with this id, so the answer is none and not an error.
    EXPECT_FALSE(*f.store.undecided_by_id(Height(4), vid(1)));
    EXPECT_FALSE(*f.store.undecided_by_id(Height(5), vid(5)));
}

TEST(ProposalStorePrune, BelowAHeightKeepingCertificates) {
    Fixture f;
    // Heights 0 to 7 each get three records in the same column family. Pruning below 5 removes 0
    // to 4 and leaves 5, 6 and 7, hence the counts of 3, while all 8 certificates stay.
    for (std::uint64_t h = 0; h < 8; ++h) {
        ASSERT_TRUE(f.store.store_undecided(value(h, Round::some(0), 1)));
        ASSERT_TRUE(f.store.store_parts(Height(h), vid(1), parts(h, 1)));
        ASSERT_TRUE(f.t.db.put(CF, tessaril_consensus::chain::certificate_key(h), Bytes{1}));
    }
    ASSERT_TRUE(f.store.prune_below(Height(5)));
    EXPECT_EQ(f.count(UNDECIDED_PREFIX), 3u);
    EXPECT_EQ(f.count(PARTS_PREFIX), 3u);
    EXPECT_EQ(f.count('c'), 8u) << "certificates are the chain's";
    // The limit is exclusive: height 5 itself is kept and 4 is the highest one removed.
    EXPECT_TRUE(f.store.undecided_by_id(Height(5), vid(1))->has_value());
    EXPECT_FALSE(f.store.undecided_by_id(Height(4), vid(1))->has_value());
}

TEST(ProposalStorePrune, AFailedDeleteStopsBeforeTheParts) {
    tessaril_consensus::testing::TestDb t;
    int deletes = 0;
    ProposalStore::Options options;
    // Stands in for the store's delete: the first call goes through, the second fails as a full
    // disk would.
    options.delete_key = [&](const Database& db, tessaril::ByteView key) -> tessaril::Result<void, StorageError> {
        if (++deletes == 2) return StorageError{StorageError::Kind::RocksDb, "disk full"};
        return db.delete_(CF, key);
    };
    ProposalStore store(t.db, options);
    // All three heights lie below the limit of 4, so six records are due. The undecided ones go
    // first: height 1 is deleted, height 2 fails, and nothing after it is tried.
    for (std::uint64_t h = 1; h <= 3; ++h) {
        ASSERT_TRUE(store.store_undecided(value(h, Round::some(0), 1)));
        ASSERT_TRUE(store.store_parts(Height(h), vid(1), parts(h, 1)));
    }
    auto pruned = store.prune_below(Height(4));
    ASSERT_FALSE(pruned);
    const StorageError full{StorageError::Kind::RocksDb, "disk full"};
    // The storage error must reach the caller with its text unchanged.
    EXPECT_EQ(pruned.error().message(), full.message());
    EXPECT_FALSE(store.undecided_by_id(Height(1), vid(1))->has_value()) << "deleted before the failure stays deleted";
    EXPECT_TRUE(store.undecided_by_id(Height(2), vid(1))->has_value());
    EXPECT_TRUE(store.parts(Height(1), vid(1))->has_value()) << "the parts are not visited";
}

}  // namespace
