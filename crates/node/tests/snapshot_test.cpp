// The snapshot file: its writer and header, export, the import's checks and
// refusals (every one in one table, with the disk afterwards), damaged and
// crafted files, the periodic snapshots and the genesis export.
#include "tessaril/node/snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <random>

#include "snapshot_support.hpp"
#include "tessaril/consensus/header.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/testing/files.hpp"
#include "tessaril/testing/scratch_dir.hpp"
#include "tessaril/testing/seed.hpp"

namespace {

namespace fs = std::filesystem;
namespace snapshot = tessaril_node::snapshot;
using snapshot::Header;
using snapshot::Table;
using tessaril::Bytes;
using tessaril::ByteView;
using tessaril_node::testing::BftChain;
using tessaril_node::testing::bft_genesis_json;

// A file that cannot be opened gives an empty result, not an exception, so a missing output shows
// up as a failed comparison in the calling test.
Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Replaces whatever the path held, which lets a test reuse one file name for many inputs.
void write_bytes(const fs::path& p, ByteView b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string as_text(ByteView b) { return std::string(b.begin(), b.end()); }

// The caller must make sure that four bytes exist from `at` on; nothing is checked here. The bytes
// are widened before the shift, because a byte of 0x80 or more shifted by 24 would not fit a
// signed int. Example: 00 00 00 34 gives 52.
std::uint32_t be32_at(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// The highest byte goes out first, matching be32_at: 52 becomes 00 00 00 34. The counter has to be
// signed, since the loop ends when it falls below zero.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A file taken apart: its header text and records, to be changed and put
// together again with a freshly computed digest.
struct Record {
    // Kept as the raw byte and not as a Table, so that a test can also write tags that belong to
    // no table, such as 0 and 8.
    std::uint8_t tag;
    Bytes key;
    Bytes value;
};
// Layout handled here: 8 bytes of magic, a 4-byte big-endian header length, the header text, the
// records, then a 40-byte trailer made of the 8-byte end marker and a 32-byte SHA-256 digest.
struct Parts {
    // `of` does not read the magic from the file but leaves this default in place; a test that
    // wants another one assigns it.
    std::string magic = "TESSNAP1";
    // Held as text, so a test can put in something that does not parse as a header at all, such as
    // "7".
    std::string header;
    std::vector<Record> records;

    // Splits a well-formed file without checking anything, so it is meant for files the export
    // wrote. Lengths are followed blindly, and a damaged one would lead to reads outside the
    // buffer.
    static Parts of(ByteView file) {
        Parts p;
        // The length sits right behind the 8-byte magic, and the text starts at 8 + 4 = 12.
        const std::uint32_t n = be32_at(file, 8);
        p.header = as_text(file.subspan(12, n));
        std::size_t at = 12 + n;
        // The last 40 bytes are the trailer, 8 for the marker and 32 for the digest, and must not
        // be taken for a record.
        while (at < file.size() - 40) {
            // A record is a tag byte, a key length, the key, a value length and the value. Counted
            // from `at`, the key starts at 5, the value length at 5 + k and the value at 9 + k.
            // With a 52-byte key and a 32-byte value the next record begins 93 bytes further on.
            Record r{file[at], {}, {}};
            const std::uint32_t k = be32_at(file, at + 1);
            r.key.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 5), file.begin() + static_cast<std::ptrdiff_t>(at + 5 + k));
            const std::uint32_t v = be32_at(file, at + 5 + k);
            const std::size_t vat = at + 9 + k;
            r.value.assign(file.begin() + static_cast<std::ptrdiff_t>(vat), file.begin() + static_cast<std::ptrdiff_t>(vat + v));
            at = vat + v;
            p.records.push_back(std::move(r));
        }
        return p;
    }
    // Lengths are taken from the strings and buffers as they are now, so the framing stays valid
    // after any edit of the header, a key or a value. The counts inside the header text are not
    // adjusted; a test that removes a record has to do that itself if the count check is to pass.
    [[nodiscard]] Bytes body() const {
        Bytes out = as_bytes(magic);
        put_be32(out, static_cast<std::uint32_t>(header.size()));
        out.insert(out.end(), header.begin(), header.end());
        for (const auto& r : records) {
            out.push_back(r.tag);
            put_be32(out, static_cast<std::uint32_t>(r.key.size()));
            out.insert(out.end(), r.key.begin(), r.key.end());
            put_be32(out, static_cast<std::uint32_t>(r.value.size()));
            out.insert(out.end(), r.value.begin(), r.value.end());
        }
        return out;
    }
    // The digest is computed anew, so an edited file gets past the checksum and reaches the later
    // check that the test is about.
    [[nodiscard]] Bytes file() const { return seal(body()); }
    // The header text must still parse, because the result is dereferenced without a check.
    [[nodiscard]] Header parsed_header() const { return *Header::from_json(header); }
    void set_header(const Header& h) { header = h.to_json(); }
    // Gives the first record of that table, or null if there is none. The pointer goes into
    // `records` and is no longer valid once records are added or removed.
    Record* find(Table t) {
        for (auto& r : records)
            if (r.tag == static_cast<std::uint8_t>(t)) return &r;
        return nullptr;
    }
    // Takes out all records of the table and leaves the header as it is. For the block and the
    // certificate that is enough, since the header's counts do not include them.
    void drop(Table t) {
        std::erase_if(records, [t](const Record& r) { return r.tag == static_cast<std::uint8_t>(t); });
    }

    // The digest is taken before the marker is appended, so it covers the magic, header and
    // records but not the marker. That is why a changed marker is reported as a missing one and
    // not as a checksum mismatch.
    static Bytes seal(Bytes body) {
        const auto digest = tessaril::hashes::sha256(body);
        const std::string end = "TESSEND1";
        body.insert(body.end(), end.begin(), end.end());
        body.insert(body.end(), digest.begin(), digest.end());
        return body;
    }
};

// Folds success and failure into one string, so a table of cases can hold accepted and refused
// files side by side.
std::string outcome(const tessaril::Result<snapshot::FileCheck, tessaril::Error>& r) {
    return r ? "ok" : r.error().report();
}

// --- the writer and the header ---------------------------------------------------

TEST(SnapshotWriter, FramesRecordsAndHashesWhatItPuts) {
    tessaril::testing::ScratchDir dir;
    Header h;
    h.chain_id = 7;
    h.genesis_hash.bytes.fill(0x11);
    h.height = 3;
    h.block_hash.bytes.fill(0x22);
    h.state_root.bytes.fill(0x33);
    h.created_unix = 1700000000;
    // The counts are given out of order on purpose to the expected text below, which lists them by
    // name. The code count of 0 also disagrees with the code record written further down:
    // read_bytes accepts that, because counts are compared during the import.
    h.counts = {{"storage", 1}, {"accounts", 0}, {"code", 0}, {"staking", 0}, {"vsets", 0}};
    const std::string h64 = [](char c) { return "0x" + std::string(64, c); }('1');
    EXPECT_EQ(h.to_json(), "{\"version\":1,\"chain_id\":7,\"genesis_hash\":" "\"" + h64 +
                               "\",\"height\":3,\"block_hash\":\"0x" + std::string(64, '2') +
                               "\",\"state_root\":\"0x" + std::string(64, '3') +
                               "\",\"created_unix\":1700000000,\"counts\":{\"accounts\":0,\"code\":0,\"staking\":0,"
                               "\"storage\":1,\"vsets\":0}}");
    // The text must also read back to an equal header, so no field may be lost or changed on the
    // way.
    EXPECT_EQ(*Header::from_json(h.to_json()), h);

    const fs::path path = dir.path() / "w.snap";
    auto w = *snapshot::Writer::create(path);
    ASSERT_TRUE(w.begin(h));
    const Bytes key52(52, 0xAB);
    ASSERT_TRUE(w.record(Table::Storage, key52, Bytes(32, 1)));
    ASSERT_TRUE(w.record(Table::Code, Bytes(32, 2), {}));  // an empty value has no value bytes
    ASSERT_TRUE(w.finish());
    const Bytes file = read_bytes(path);
    const std::string text = h.to_json();
    // Offset of the first record: 8 bytes of magic, 4 of length, then the header text.
    const std::size_t rec = 12 + text.size();
    EXPECT_EQ(as_text(ByteView(file).first(8)), "TESSNAP1");
    EXPECT_EQ(be32_at(file, 8), text.size());
    EXPECT_EQ(as_text(ByteView(file).subspan(12, text.size())), text);
    EXPECT_EQ(file[rec], 2);
    EXPECT_EQ(be32_at(file, rec + 1), 0x34u) << "52 as a full 4-byte length";
    EXPECT_EQ(be32_at(file, rec + 5 + 52), 32u);
    // The first record takes 1 + 4 + 52 + 4 + 32 = 93 bytes, so the code record starts at rec +
    // 93.
    const std::size_t code = rec + 9 + 52 + 32;
    EXPECT_EQ(file[code], 3);
    // The value length follows the tag, the key length and the 32-byte key. It is written as zero
    // even though no value bytes come after it.
    EXPECT_EQ(be32_at(file, code + 1 + 4 + 32), 0u);
    // Nine bytes of tag and lengths, the 32-byte key, no value, then the 40-byte trailer; anything
    // more would be stray output.
    EXPECT_EQ(file.size(), code + 9 + 32 + 40);
    EXPECT_EQ(file, Parts::seal(Bytes(file.begin(), file.end() - 40))) << "digest over everything before the marker";
    // The reader has to accept what the writer produced, so the two are checked against each other
    // and not just against the offsets above.
    auto checked = snapshot::read_bytes(file);
    ASSERT_TRUE(checked) << checked.error().report();
    EXPECT_EQ(checked->header, h);
}

TEST(SnapshotHeader, RefusesWhatIsNotAHeader) {
    struct Case {
        const char* text;
        const char* expect;
    };
    // An expected text of "*" means that the refusal counts and the wording does not. The
    // positions come from the input: {"version":1} is 13 characters long, and the missing field is
    // noticed at the closing brace, column 13.
    const Case cases[] = {
        {"1", "invalid type: integer `1`, expected struct Header at line 1 column 1"},
        {"{\"version\":1}", "missing field `chain_id` at line 1 column 13"},
        {"{\"version\":1,\"chain_id\":1,\"genesis_hash\":\"0x00\"}", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = Header::from_json(c.text);
        ASSERT_FALSE(h);
        if (std::string(c.expect) != "*") {
            EXPECT_EQ(h.error().message(), c.expect);
        }
    }
}

// --- a chain to take snapshots of ------------------------------------------------

// One BFT chain of a few blocks, exported once for the whole suite.
class SnapshotFixture : public ::testing::Test {
protected:
    // Builds the source chain and its snapshot one time; the tests then work on the header and the
    // bytes kept in the static members.
    static void SetUpTestSuite() {
        s_dir = new tessaril::testing::ScratchDir("snapshot");
        s_genesis = bft_genesis_json(60, 4242, true);
        {
            // The inner scope ends the chain object before export_ opens the same database
            // directory.
            BftChain chain(s_dir->path() / "source", s_genesis);
            chain.commit_blocks(4, true);
        }
        auto header = snapshot::export_(s_dir->path() / "source" / "db", s_dir->path() / "golden.snap");
        ASSERT_TRUE(header) << header.error().report();
        s_header = *header;
        // The file is kept in memory so that each damaged or edited variant can start from a copy.
        // Tests must not change these bytes, because the tests after them share them.
        s_file = read_bytes(s_dir->path() / "golden.snap");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    // Parsed from the same text the source chain was built with; with any other genesis the import
    // would stop at the genesis or chain id check.
    static tessaril_node::chain_parts::GenesisConfig genesis() {
        return *tessaril_node::chain_parts::parse_genesis(s_genesis);
    }

    // Static because gtest makes a new fixture object for each test, while the exported chain has
    // to outlive them all.
    inline static tessaril::testing::ScratchDir* s_dir = nullptr;
    inline static std::string s_genesis;
    inline static Header s_header;
    inline static Bytes s_file;
};

TEST_F(SnapshotFixture, ExportWritesTheHeadWithItsCertificateAndTheStateTables) {
    EXPECT_EQ(s_header.height, 4u);
    EXPECT_EQ(s_header.chain_id, 4242u);
    const Parts parts = Parts::of(s_file);
    ASSERT_GE(parts.records.size(), 2u);
    // Tags 6 and 7 are the head block and its certificate. They come first although their tags are
    // higher than those of the tables, which run from 1 for accounts to 5 for vsets.
    EXPECT_EQ(parts.records[0].tag, 6);
    EXPECT_EQ(parts.records[1].tag, 7);
    std::map<std::string, std::uint64_t> counted;
    std::uint8_t last_tag = 0;
    // Starts at 2 to leave out the block and the certificate, which the header's counts do not
    // contain.
    for (std::size_t i = 2; i < parts.records.size(); ++i) {
        EXPECT_GE(parts.records[i].tag, last_tag) << "tables in the order accounts, storage, code, staking, vsets";
        last_tag = parts.records[i].tag;
        ++counted[std::string(snapshot::name_of(*snapshot::table_of(parts.records[i].tag)))];
    }
    // The maps must match entry for entry. A table without records would get no entry in
    // `counted`, so this also relies on all counted tables having at least one record in this
    // chain.
    EXPECT_EQ(counted, s_header.counts);
    EXPECT_EQ(s_header.counts.at("code"), 6u);
    EXPECT_EQ(s_header.counts.at("staking"), 5u);
    EXPECT_EQ(s_header.counts.at("vsets"), 6u) << "heights 1..=6: every stored one from head - 64 (saturating), two above the head";
    // The .part file must be gone after a successful export, with the complete snapshot left under
    // the final name.
    EXPECT_FALSE(fs::exists(s_dir->path() / "golden.snap.part"));
}

TEST_F(SnapshotFixture, ExportRefusals) {
    tessaril::testing::ScratchDir dir;
    const fs::path out = dir.path() / "out.snap";
    // An older snapshot already stands at the output path, so the loop can show that a failed
    // export does not overwrite or truncate it.
    write_bytes(out, as_bytes("previous"));
    // A legacy-only database: head 0 and no certificate.
    {
        // Opened in a scope of its own, so the database is closed again before export_ opens it.
        auto st = *tessaril_node::chain_parts::open_db(dir.path() / "legacy");
        ASSERT_TRUE(tessaril_node::chain_parts::default_genesis().initialize(st.state, st.blocks));
    }
    struct Case {
        const char* name;
        fs::path db;
        std::string expect;
    };
    const Case cases[] = {
        {"no database", dir.path() / "none" / "db", "database has no head"},
        {"legacy chain", dir.path() / "legacy" / "db", "no commit certificate for head 0"},
    };
    // Both cases write to the same path, so the second one also shows that the first left the old
    // file alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = snapshot::export_(c.db, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().report(), c.expect);
        EXPECT_EQ(as_text(read_bytes(out)), "previous");
        EXPECT_FALSE(fs::exists(dir.path() / "out.snap.part"));
    }
}

// --- import ------------------------------------------------------------------------

// What a refused import must leave: the database as it was and no staging.
void expect_untouched(const fs::path& data_dir, bool db_existed) {
    // With db_existed false the import may not even have created the directory; with true it must
    // still be there and still be empty.
    EXPECT_EQ(fs::exists(data_dir / "db"), db_existed);
    if (db_existed) {
        EXPECT_TRUE(fs::is_empty(data_dir / "db"));
    }
    // The import builds the new database in this directory beside `db`, and a refusal must not
    // leave it behind.
    EXPECT_FALSE(fs::exists(data_dir / "db.state-sync"));
}

TEST_F(SnapshotFixture, ImportRefusals) {
    const Parts golden = Parts::of(s_file);
    const std::string height = std::to_string(s_header.height);
    const std::string hash = tessaril::hex::encode_prefixed(s_header.block_hash.bytes);
    const std::string root = tessaril::hex::encode_prefixed(s_header.state_root.bytes);
    // The hash and height are parameters because this line repeats what the file's header claims,
    // and two cases below change just those claims. The state root is the same in both.
    const auto first_line = [&](const std::string& h, const std::string& at) {
        return "snapshot: block " + at + " " + h + " (state root " + root + ")";
    };
    const std::string line1 = first_line(hash, height);
    const std::string ok_hash = "ok   block hash matches the trusted hash";
    const std::string ok_genesis = "ok   genesis " + tessaril::hex::encode_prefixed(s_header.genesis_hash.bytes);
    // The numbers are the header's counts for the three tables; staking and vsets do not appear in
    // this line.
    const std::string ok_root = "ok   state root " + root + " (" + std::to_string(s_header.counts.at("accounts")) +
                                " accounts, " + std::to_string(s_header.counts.at("storage")) + " storage slots, " +
                                std::to_string(s_header.counts.at("code")) + " code)";

    // Each case edits its own copy of the golden parts, so the changes do not add up from one case
    // to the next. The result carries a fresh digest.
    const auto edit = [&](auto&& change) {
        Parts p = golden;
        change(p);
        return p.file();
    };
    // Changes the header by way of its parsed form, so the text stays a valid header and the
    // refusal comes from the changed field, not from the JSON.
    const auto edit_header = [&](auto&& change) {
        return edit([&](Parts& p) {
            Header h = p.parsed_header();
            change(h);
            p.set_header(h);
        });
    };
    // Looks for the validator set stored under a height. If there is none, the test is marked as
    // failed and the first record is returned, so the callers can dereference the pointer without
    // a null check.
    const auto vsets_at = [&](Parts& p, std::uint64_t h) -> Record* {
        const auto key = tessaril_storage::blockstore::number_key(h);
        for (auto& r : p.records)
            if (r.tag == 5 && r.key == Bytes(key.begin(), key.end())) return &r;
        ADD_FAILURE() << "no vsets record for " << h;
        return &p.records.front();
    };
    Bytes flipped = s_file;
    // Byte 100 lies inside the header text, which starts at 12 and holds three long hashes. The
    // expected error is the checksum one, so the digest has to be checked before the header is
    // parsed.
    flipped[100] ^= 1;
    Bytes bad_marker = s_file;
    // The digest fills the last 32 bytes, so the byte 33 from the end is the last one of the
    // marker.
    bad_marker[bad_marker.size() - 33] ^= 1;
    Bytes huge_header = as_bytes("TESSNAP1");
    // The sealed file is 8 + 4 + 40 = 52 bytes long, just enough not to be called too short. The
    // claimed length plus those 52 bytes would wrap to 36 in 32-bit arithmetic, so a narrow sum
    // would make it look as if it fitted.
    put_be32(huge_header, 0xFFFFFFF0u);
    huge_header = Parts::seal(huge_header);

    Bytes past_trailer = golden.body();
    // Tag 1, a key length of 9 and two key bytes. With the 40 bytes of the trailer behind them, 42
    // bytes remain in the file, so the nine would fit if measured against the end of the file. The
    // length must be measured against the start of the trailer.
    for (std::uint8_t b : {1, 0, 0, 0, 9, 0, 0}) past_trailer.push_back(b);
    past_trailer = Parts::seal(past_trailer);
    std::optional<std::array<std::uint8_t, 32>> trusted = s_header.block_hash.bytes;
    // A well-formed hash that differs from the real one in its first byte. It serves as a wrong
    // trusted hash, and also as the right one for a header that was changed in the same way.
    auto other = s_header.block_hash.bytes;
    other[0] ^= 0xFF;
    struct Case {
        std::string name;
        Bytes file;
        std::optional<std::array<std::uint8_t, 32>> trusted;
        bool allow;
        // The progress lines the import must print before it stops, in order and with nothing
        // more.
        std::vector<std::string> lines;
        // The full error report, or a part of it if it starts with "*". An empty string means that
        // the import must succeed.
        std::string error;
        bool db_dir_exists = false;  // an empty db directory before the import
    };
    // The lists grow with the progress of the import, so the one a case names pins down where it
    // must stop: after the block line, the trusted hash, the genesis or the state root.
    const std::vector<std::string> L1 = {line1};
    const std::vector<std::string> L2 = {line1, ok_hash};
    const std::vector<std::string> L3 = {line1, ok_hash, ok_genesis};
    const std::vector<std::string> L4 = {line1, ok_hash, ok_genesis, ok_root};
    // The cases follow the order of the checks. The 51 bytes of the first are one less than the
    // smallest possible file, 12 bytes in front and 40 of trailer.
    std::vector<Case> cases = {
        {"51 bytes", Bytes(s_file.begin(), s_file.begin() + 51), trusted, false, {}, "file too short"},
        {"cut short", Bytes(s_file.begin(), s_file.end() - 1), trusted, false, {},
         "missing end marker (incomplete download?)"},
        {"a flipped byte", flipped, trusted, false, {}, "checksum mismatch: the file is damaged"},
        {"a changed end marker", bad_marker, trusted, false, {}, "missing end marker (incomplete download?)"},
        {"another magic", edit([](Parts& p) { p.magic = "TESSNAP2"; }), trusted, false, {},
         "not a Tessaril state snapshot"},
        {"a header length past the file", huge_header, trusted, false, {},
         "record framing does not match the file length"},
        {"a header that is not an object", edit([](Parts& p) { p.header = "7"; }), trusted, false, {},
         "invalid type: integer `7`, expected struct Header at line 1 column 1"},
        {"version 2", edit_header([](Header& h) { h.version = 2; }), trusted, false, {},
         "unsupported snapshot version 2"},
        {"tag 0", edit([](Parts& p) { p.records[3].tag = 0; }), trusted, false, {}, "unknown table 0"},
        {"tag 8", edit([](Parts& p) { p.records.back().tag = 8; }), trusted, false, {}, "unknown table 8"},
        {"a key length past the trailer", past_trailer, trusted, false, {},
         "record framing does not match the file length"},
        {"another chain", edit_header([](Header& h) { h.chain_id = 1; }), trusted, false, L1,
         "snapshot is for chain 1, this node is configured for 4242"},
        {"another trusted hash", s_file, other, false, L1,
         "block " + height + " hash is " + hash + ", but you trust " + tessaril::hex::encode_prefixed(other)},
        {"no trusted hash and no flag", s_file, std::nullopt, false, L1,
         "give --trusted-hash <hash of block " + height +
             "> from a source you trust (e.g. the explorer), or --allow-untrusted"},
        {"another genesis", edit_header([](Header& h) { h.genesis_hash.bytes[5] ^= 1; }), trusted, false, L2, "*genesis"},
        {"a code record keyed by an address",
         edit([](Parts& p) { p.find(Table::Code)->key.resize(20); }), trusted, false, L3,
         "code entry does not match its hash"},
        {"a block that is not JSON", edit([](Parts& p) { p.find(Table::Block)->value = as_bytes("x"); }), trusted,
         false, L3, "block H\n\nCaused by:\n    expected value at line 1 column 1"},
        {"a block under another key", edit([](Parts& p) { p.find(Table::Block)->key[0] ^= 1; }), trusted, false, L3,
         "block bytes do not match their hash"},
        {"no block", edit([](Parts& p) { p.drop(Table::Block); }), trusted, false, L3, "snapshot has no block"},
        {"no certificate", edit([](Parts& p) { p.drop(Table::Certificate); }), trusted, false, L3,
         "snapshot has no commit certificate"},
        {"a header naming another block", edit_header([](Header& h) { h.block_hash.bytes[0] ^= 0xFF; }), other, false,
         {first_line(tessaril::hex::encode_prefixed(other), height), ok_hash, ok_genesis},
         "snapshot block does not match its header"},
        {"a header naming another height", edit_header([](Header& h) { h.height = 3; }), trusted, false,
         {first_line(hash, "3"), ok_hash, ok_genesis}, "snapshot block does not match its header"},
        {"BFT data the header does not commit to",
         edit([](Parts& p) {
             auto& v = p.find(Table::Block)->value;
             const std::string text = as_text(v);
             const auto at = text.find("\"last_commit_signers\":[");
             // Inside a lambda ASSERT_NE returns from the lambda alone: the failure is recorded,
             // and the case is still built, with the block unchanged.
             ASSERT_NE(at, std::string::npos);
             // One signer fewer: the header's hash does not cover the BFT data.
             const auto start = at + std::string("\"last_commit_signers\":[").size();
             // Cuts from the start of the list through its first comma, so a,b,c becomes b,c and
             // the text stays valid JSON. This needs at least two signers; with one, the comma
             // found would lie behind the list.
             const auto comma = text.find(',', start);
             v = as_bytes(text.substr(0, start) + text.substr(comma + 1));
         }),
         trusted, false, L3, "snapshot block's BFT data does not match its header"},
        {"transactions the header does not commit to",
         edit([](Parts& p) {
             auto& v = p.find(Table::Block)->value;
             std::string text = as_text(v);
             const auto at = text.find("\"transactions\":[");
             ASSERT_NE(at, std::string::npos);
             const auto start = at + std::string("\"transactions\":[").size();
             // With an empty list the edit below would change nothing, and the block would still
             // match its header.
             ASSERT_NE(text[start], ']') << "the block carries a transaction";
             // Drop the whole list: the header's hash covers its root, not the list.
             int depth = 1;
             // Walks to the bracket that closes the list, counting nested ones: for [{"x":[1]}]
             // the depth goes 1, 2, 1, 0. The loop then leaves `end` one past that bracket, so the
             // text is joined again from end - 1 and reads "transactions":[].
             std::size_t end = start;
             for (; depth > 0; ++end) depth += text[end] == '[' ? 1 : text[end] == ']' ? -1 : 0;
             v = as_bytes(text.substr(0, start) + text.substr(end - 1));
         }),
         trusted, false, L3, "snapshot block's transactions do not match its header"},
        {"a count the file does not have", edit_header([](Header& h) { h.counts["accounts"] += 1; }), trusted, false,
         L3, "accounts: header says " + std::to_string(s_header.counts.at("accounts") + 1) + ", file has " +
                 std::to_string(s_header.counts.at("accounts"))},
        {"a count of zero for an unknown table", edit_header([](Header& h) { h.counts["receipts"] = 3; }), trusted,
         false, L3, "receipts: header says 3, file has 0"},
        {"an account fewer",
         edit([](Parts& p) {
             for (auto it = p.records.begin(); it != p.records.end(); ++it)
                 if (it->tag == 1) {
                     // Erasing makes the iterator invalid, so the loop has to be left at once.
                     p.records.erase(it);
                     break;
                 }
             Header h = p.parsed_header();
             // The count is lowered along with the record. Otherwise the count check would refuse
             // the file first and the state root would not be reached.
             h.counts["accounts"] -= 1;
             p.set_header(h);
         }),
         trusted, false, L3, "*state root mismatch: computed "},
        {"a changed staking record",
         edit([](Parts& p) {
             auto& v = p.find(Table::Staking)->value;
             std::string text = as_text(v);
             const auto at = text.find("\"missed_blocks\":0");
             ASSERT_NE(at, std::string::npos);
             // The 17 characters searched for are replaced by 17 others, so a single digit
             // changes. The record still parses, and the difference shows up in the recomputed
             // staking root.
             text.replace(at, 17, "\"missed_blocks\":9");
             v = as_bytes(text);
         }),
         trusted, false, L3, "*staking root mismatch: computed "},
        {"a validator snapshot that is not JSON",
         edit([&](Parts& p) { vsets_at(p, 2)->value = as_bytes("{"); }), trusted, false, L3, "*codec error: "},
        {"a validator snapshot beyond 64 bits of power",
         edit([&](Parts& p) {
             // Height 2 is not the parent of block 4, whose set is the one at 3, and the state
             // root line is not expected yet. A validator set is thus checked for itself, even if
             // the commit does not need it.
             auto entries = *tessaril_types::staking::deserialize_snapshot(as_text(vsets_at(p, 2)->value));
             // Half of the 64-bit maximum is 2^63 - 1. Two of these add up to 2^64 - 2 and still
             // fit; the third one overflows, so each single power is valid and just the total is
             // not.
             for (auto& x : entries) x.power = std::numeric_limits<std::uint64_t>::max() / 2;
             vsets_at(p, 2)->value = as_bytes(tessaril_types::staking::serialize_snapshot(entries));
         }),
         trusted, false, L3, "validator snapshot 2 has a total voting power beyond 64 bits"},
        {"no validator snapshot for the parent",
         edit([&](Parts& p) {
             const Record* gone = vsets_at(p, s_header.height - 1);
             // The distance from the start of the vector turns the pointer into an index, which
             // gives the iterator that erase needs.
             p.records.erase(p.records.begin() + (gone - p.records.data()));
             Header h = p.parsed_header();
             // Keeps the count check satisfied, so that the import gets as far as looking for the
             // parent's set.
             h.counts["vsets"] -= 1;
             p.set_header(h);
         }),
         trusted, false, L4, "no validator snapshot for " + std::to_string(s_header.height - 1)},
        {"an empty validator set for the parent",
         edit([&](Parts& p) { vsets_at(p, s_header.height - 1)->value = as_bytes("[]"); }), trusted, false, L4,
         "empty validator set at " + std::to_string(s_header.height - 1)},
        {"a parent set the commit does not verify against",
         edit([&](Parts& p) {
             auto entries = *tessaril_types::staking::deserialize_snapshot(as_text(vsets_at(p, s_header.height - 1)->value));
             // The shortened set is still valid JSON and not empty. The state root line is
             // expected all the same, so the roots do not cover the vsets records; the commit in
             // the block is what exposes the change.
             entries.pop_back();
             entries.pop_back();
             vsets_at(p, s_header.height - 1)->value = as_bytes(tessaril_types::staking::serialize_snapshot(entries));
         }),
         trusted, false, L4, "*does not verify against the snapshot's validator set: "},
    };
    // The database directory may exist when empty; not when it holds anything.
    cases.push_back({"an empty db directory is accepted", s_file, trusted, true, {}, "", true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that nothing left by one import can influence the
        // next.
        tessaril::testing::ScratchDir dir;
        const fs::path file = dir.path() / "in.snap";
        write_bytes(file, c.file);
        if (c.db_dir_exists) fs::create_directories(dir.path() / "data" / "db");
        std::string printed;
        auto r = snapshot::import(dir.path() / "data" / "db", genesis(), file, c.trusted, c.allow, &printed);
        // The accepted case ends here; its progress lines are not compared, just the closing
        // message and the removal of the staging directory.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().report();
            EXPECT_NE(printed.find("done: the node starts at block " + height), std::string::npos);
            EXPECT_FALSE(fs::exists(dir.path() / "data" / "db.state-sync"));
            continue;
        }
        ASSERT_FALSE(r);
        // Used where the rest of the report holds something the test does not spell out, such as a
        // computed root.
        if (c.error.starts_with("*"))
            EXPECT_NE(r.error().report().find(c.error.substr(1)), std::string::npos) << r.error().report();
        else
            EXPECT_EQ(r.error().report(), c.error);
        std::string want;
        for (const auto& l : c.lines) want += l + "\n";
        // The whole output is compared, so an extra line, or an "ok" printed before its check has
        // passed, fails the test.
        EXPECT_EQ(printed, want);
        // None of the refused cases created `db` beforehand, so it must not exist now.
        expect_untouched(dir.path() / "data", false);
    }
}

TEST_F(SnapshotFixture, TrustRulesAndTheEmptyDatabaseRule) {
    tessaril::testing::ScratchDir dir;
    const fs::path file = dir.path() / "in.snap";
    write_bytes(file, s_file);
    // A hash with the flag: the hash is checked and the flag ignored.
    std::string printed;
    // This import also fills a/db, which the third step below needs as its database that is not
    // empty.
    auto r = snapshot::import(dir.path() / "a" / "db", genesis(), file, s_header.block_hash.bytes, true, &printed);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_NE(printed.find("ok   block hash matches the trusted hash\n"), std::string::npos);
    EXPECT_EQ(printed.find("WARN"), std::string::npos);
    // The flag alone warns and goes on.
    printed.clear();
    r = snapshot::import(dir.path() / "b" / "db", genesis(), file, std::nullopt, true, &printed);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_NE(printed.find("WARN no trusted hash given: trusting the snapshot source for block 4\n"), std::string::npos);
    // A database that holds anything is refused, and stays as it was.
    printed.clear();
    // The same file and the right hash, which were accepted a moment ago: what is different is
    // that the directory now holds a database.
    r = snapshot::import(dir.path() / "a" / "db", genesis(), file, s_header.block_hash.bytes, false, &printed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(),
              (dir.path() / "a" / "db").string() +
                  " is not empty: state sync needs a fresh data dir (move the old db away first)");
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "db.state-sync"));
    // A symlinked db is filled at its target.
    fs::create_directories(dir.path() / "c");
    fs::create_directories(dir.path() / "elsewhere");
    // The target does not exist yet, so the link dangles and the import has to create the
    // directory it points to.
    fs::create_directory_symlink(dir.path() / "elsewhere" / "real", dir.path() / "c" / "db");
    r = snapshot::import(dir.path() / "c" / "db", genesis(), file, s_header.block_hash.bytes, false, &printed);
    ASSERT_TRUE(r) << r.error().report();
    // The link itself must survive. A rename onto the path of the link would replace it with a
    // directory and leave the target empty.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "c" / "db"));
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "real" / "CURRENT"));
    // A leftover staging directory of a killed import is replaced.
    fs::create_directories(dir.path() / "d" / "db.state-sync");
    // The staging directory becomes the database by a rename, so a file left in it would turn up
    // in `db` if the old directory were used again.
    write_bytes(dir.path() / "d" / "db.state-sync" / "junk", as_bytes("x"));
    r = snapshot::import(dir.path() / "d" / "db", genesis(), file, s_header.block_hash.bytes, false, &printed);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_FALSE(fs::exists(dir.path() / "d" / "db" / "junk"));
    EXPECT_FALSE(fs::exists(dir.path() / "d" / "db.state-sync"));
}

// A mount point cannot be renamed onto: refused before anything is written.
// Needs a private mount namespace (a tmpfs on `db`); skipped where refused.
TEST_F(SnapshotFixture, AMountPointIsRefused) {
    tessaril::testing::ScratchDir dir;
    const fs::path file = dir.path() / "in.snap";
    write_bytes(file, s_file);
    const fs::path db = dir.path() / "data" / "db";
    fs::create_directories(db);
    const auto genesis_config = genesis();
    const std::array<std::uint8_t, 32> trusted = s_header.block_hash.bytes;
    // A mount namespace belongs to a process, so the mount is made in a child and the test process
    // keeps its own view of the file system.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Mounts are made private first, since on many systems `/` is shared and the tmpfs would
        // otherwise spread to the parent's namespace. Status 77 tells the parent to skip. The
        // child leaves through _exit, so it runs neither destructors nor the rest of the tests.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", db.c_str(), "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        std::string printed;
        auto r = snapshot::import(db, genesis_config, file, trusted, false, &printed);
        // The child reports by its exit status, because a gtest failure recorded in it would not
        // reach the parent.
        const bool refused = !r && r.error().report() == db.string() +
                                                             " is a mount point: state sync builds the database beside "
                                                             "it and renames it into place; mount the volume on the "
                                                             "data dir instead";
        const bool untouched = fs::is_empty(db) && !fs::exists(dir.path() / "data" / "db.state-sync");
        ::_exit(refused && untouched ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to read, so this has to hold before the status
    // is compared with 77 and 0.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every truncation and many bit flips: refused before anything is written.
TEST_F(SnapshotFixture, DamagedFilesWriteNothing) {
    tessaril::testing::ScratchDir dir;
    const fs::path file = dir.path() / "in.snap";
    const fs::path db = dir.path() / "data" / "db";
    const auto seed = tessaril::testing::test_seed("DamagedFilesWriteNothing");
    std::mt19937_64 rng(seed);
    // Names the seed in each failure message, so that a failing run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Bytes> damaged;
    // Takes each length below 200, where the magic, the length field and the start of the header
    // lie, and after that moves on by a random 1 to 97 bytes.
    for (std::size_t n = 0; n < s_file.size(); n += (n < 200 ? 1 : 1 + rng() % 97)) damaged.emplace_back(s_file.begin(), s_file.begin() + static_cast<std::ptrdiff_t>(n));
    for (int i = 0; i < 400; ++i) {
        Bytes b = s_file;
        // The mask has exactly one bit set, so the byte is certain to change; a random byte in its
        // place could equal the old one.
        b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        damaged.push_back(std::move(b));
    }
    for (const auto& b : damaged) {
        write_bytes(file, b);
        // The import gets no string for its progress lines here, which it has to accept.
        auto r = snapshot::import(db, genesis(), file, s_header.block_hash.bytes, false, nullptr);
        ASSERT_FALSE(r) << b.size();
        const std::string m = r.error().message();
        // These are the three checks made before the content is looked at. A cut below 52 bytes is
        // too short, a longer cut loses the marker, and a flipped bit damages either the marker or
        // what the digest covers. A header or framing error here would mean that unchecked bytes
        // had been parsed.
        EXPECT_TRUE(m == "file too short" || m == "missing end marker (incomplete download?)" ||
                    m == "checksum mismatch: the file is damaged")
            << m;
        // The path is the same for all damaged files, so it is checked after each one and the test
        // stops at the first that created something.
        ASSERT_FALSE(fs::exists(db));
    }
}

// Lengths of 4 GiB behind a valid digest fail on the framing, before any
// allocation of that size.
TEST(SnapshotFraming, HugeLengthsBehindAValidDigest) {
    Header h;
    h.counts = {{"accounts", 0}};
    const std::string text = h.to_json();
    Bytes body = as_bytes("TESSNAP1");
    put_be32(body, static_cast<std::uint32_t>(text.size()));
    body.insert(body.end(), text.begin(), text.end());
    struct Case {
        const char* name;
        Bytes tail;
        const char* expect;
    };
    // Tag 1 and the largest key length, with no key bytes behind it. Added to an offset in 32
    // bits, such a length would wrap: 5 + 0xFFFFFFFF gives 4.
    Bytes key_len{1, 0xFF, 0xFF, 0xFF, 0xFF};
    // Tag 1 and a key length of zero, so the huge length appended next is read as that of the
    // value.
    Bytes value_len{1, 0, 0, 0, 0};
    put_be32(value_len, 0xFFFFFFFFu);
    // Tag 9 has a bad length as well, and the tag must be the error reported. The last case is the
    // smallest record there is, one tag byte and two zero lengths. It passes although the header
    // counts no accounts, since read_bytes does not compare counts.
    const Case cases[] = {
        {"key of 4 GiB", key_len, "record framing does not match the file length"},
        {"value of 4 GiB", value_len, "record framing does not match the file length"},
        {"a tag with no room for its key length", Bytes{1, 0, 0}, "record framing does not match the file length"},
        {"the tag checked first", Bytes{9, 0xFF, 0xFF, 0xFF, 0xFF}, "unknown table 9"},
        {"a whole record", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = body;
        b.insert(b.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(outcome(snapshot::read_bytes(Parts::seal(b))), c.expect);
    }
}

// --- round trip ----------------------------------------------------------------------

std::vector<tessaril_storage::db::Entry> column(const tessaril_storage::db::Database& db, std::string_view cf) {
    // Reads a whole column family in iteration order, so two databases can be compared by content
    // with a plain equality.
    return *db.iter_cf(cf);
}

// A chain of 10,000 accounts is exported, imported into a fresh data dir,
// and both then go on as one chain: the copy proposes the next block from
// its kept certificate, the source verifies and commits it, and the copy
// commits 20 source blocks; hashes and roots agree at every height.
TEST(SnapshotRoundTrip, TheCopyGoesOnWithTheSource) {
    tessaril::testing::ScratchDir dir;
    const std::string genesis_text = bft_genesis_json(10'000, 4243, true);
    BftChain source(dir.path() / "source", genesis_text);
    source.commit_blocks(3, true);
    // The database is closed for the export and opened again further down, when the two chains are
    // compared.
    source.close();
    auto header = snapshot::export_(dir.path() / "source" / "db", dir.path() / "s.snap");
    ASSERT_TRUE(header) << header.error().report();
    // A lower bound, since the state may hold more accounts than the number asked for in the
    // genesis.
    EXPECT_GE(header->counts.at("accounts"), 10'000u);
    std::string printed;
    auto imported = snapshot::import(dir.path() / "copy" / "db", source.genesis, dir.path() / "s.snap",
                                     header->block_hash.bytes, false, &printed);
    ASSERT_TRUE(imported) << imported.error().report();
    // The import returns the header it read, which must be the same as the one the export
    // reported, counts and creation time included.
    EXPECT_EQ(*imported, *header);
    // A block carries the commit for its parent, so what is verified at head 3 are the signatures
    // for block 2.
    EXPECT_NE(printed.find("ok   block 3 carries a valid commit for 2 signed by more than 2/3 of the snapshot's "
                           "validators\n"),
              std::string::npos)
        << printed;

    source.open();
    // The chain must start from what the import left on disk, so the genesis is not written again.
    BftChain copy(dir.path() / "copy", genesis_text, /*initialize=*/false);
    const auto& sdb = source.storage->state.database();
    const auto& cdb = copy.storage->state.database();
    // The genesis state is gone, genesis vsets included: the copy holds the file's.
    for (auto cf : {"accounts", "storage", "code", "staking", "vsets"})
        EXPECT_EQ(column(sdb, cf), column(cdb, cf)) << cf;
    // The copy has no blocks from before the snapshot: its history starts at the head it was
    // given. The hash of block 0 is still known, as the check two lines down shows.
    EXPECT_EQ(*copy.storage->blocks.earliest_block(), 3u);
    EXPECT_EQ(*copy.storage->blocks.head_hash(), header->block_hash);
    EXPECT_EQ(*copy.storage->blocks.canonical_hash(0), *source.storage->blocks.canonical_hash(0));
    // Block 3's own certificate came with the file. Without it the copy could not propose block 4,
    // which has to carry the commit for 3.
    EXPECT_EQ(*copy.chain->commit_certificate(3), *source.chain->commit_certificate(3));
    EXPECT_FALSE(fs::exists(dir.path() / "copy" / "db.state-sync"));

    // The copy proposes block 4 from its kept certificate of 3.
    {
        using namespace tessaril_bft;
        const auto stored = **copy.chain->commit_certificate(3);
        auto cert = *bft_data::decode(stored);
        // The data for block 4 is made from the certificate of block 3 and the copy's validator
        // set at 3, which it knows from the file alone.
        auto bft = *bft_data::build(4, stored, copy.set_at(3), {});
        const auto staker = tessaril_node::testing::address(1, 0x5A);
        auto block = copy.chain->bft_build_block(staker, *copy.chain->head_timestamp() + 1, 0, bft);
        ASSERT_TRUE(block) << block.error().message();
        // Checked against the source's own set, so the copy's set at 3 and the kept certificate
        // both have to be right for this to pass.
        ASSERT_TRUE(bft_data::verify_last_commit(*block->bft, 3, block->header.parent_hash, source.set_at(3)));
        ASSERT_TRUE(source.chain->bft_verify_block(*block, staker, false, 0));
        const auto next = codec::proto::write_commit_certificate(source.certificate(4, block->header.hash()));
        ASSERT_TRUE(source.chain->bft_commit_block(*block, staker, next));
        // Both chains commit the same block with the same certificate. The loop below relies on
        // it, since the source's next block builds on this one.
        ASSERT_TRUE(copy.chain->bft_commit_block(*block, staker, next));
        (void)cert;
    }
    // Then 20 blocks of the source.
    for (int i = 0; i < 20; ++i) {
        // One block at a time, so that the source's head is just the block the copy needs next.
        source.commit_blocks(1, true);
        const auto block = *source.chain->head_block();
        const auto cert = **source.chain->commit_certificate(block.header.number);
        auto committed = copy.chain->bft_commit_block(block, tessaril_node::testing::address(1, 0x5A), cert);
        ASSERT_TRUE(committed) << committed.error().message();
        ASSERT_EQ(copy.chain->head_block()->header.hash(), block.header.hash());
        // The root is computed again from the copy's stored state, so a gap in the imported tables
        // would show even though the block itself was accepted.
        ASSERT_EQ(*copy.storage->state.compute_state_root(), block.header.state_root);
        ASSERT_EQ(*copy.storage->state.compute_staking_root(), *source.storage->state.compute_staking_root());
    }
    // 3 blocks from the snapshot, 1 proposed by the copy and 20 taken from the source.
    EXPECT_EQ(*copy.chain->head_number(), 24u);
}

// Heights 0 and 1 skip the finality check, yet still need a certificate.
TEST(SnapshotLowHeights, NoFinalityCheckButACertificate) {
    tessaril::testing::ScratchDir dir;
    const std::string text = bft_genesis_json(5, 4245);
    {
        BftChain chain(dir.path() / "node", text);
        // One block puts the head at height 1, whose parent is the genesis block.
        chain.commit_blocks(1);
    }
    ASSERT_TRUE(snapshot::export_(dir.path() / "node" / "db", dir.path() / "s.snap"));
    const auto genesis = *tessaril_node::chain_parts::parse_genesis(text);
    std::string printed;
    auto r = snapshot::import(dir.path() / "a" / "db", genesis, dir.path() / "s.snap", std::nullopt, true, &printed);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->height, 1u);
    // The line about a valid commit must be missing, or the import would claim a check that it did
    // not make at this height.
    EXPECT_EQ(printed.find("carries a valid commit"), std::string::npos) << printed;
    Parts p = Parts::of(read_bytes(dir.path() / "s.snap"));
    // The counts need no change, as they do not include the certificate, so its absence is the
    // sole thing wrong with the file.
    p.drop(Table::Certificate);
    write_bytes(dir.path() / "n.snap", p.file());
    r = snapshot::import(dir.path() / "b" / "db", genesis, dir.path() / "n.snap", std::nullopt, true, &printed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), "snapshot has no commit certificate");
    expect_untouched(dir.path() / "b", false);
}

// --- golden file ---------------------------------------------------------------------

// A small chain's file, with its creation time set to 0 (and the digest
// recomputed), is byte for byte the committed one; the verifier of
// tools/oracles/snapshot_verify.mjs read that file with a parser of its own
// and recomputed the roots the block header states. Every truncation of it
// is refused before anything is written.
TEST(SnapshotGolden, MatchesTheFileTheOutsideVerifierAccepted) {
    tessaril::testing::ScratchDir dir;
    {
        BftChain chain(dir.path() / "node", bft_genesis_json(12, 4244));
        chain.commit_blocks(3);
    }
    ASSERT_TRUE(snapshot::export_(dir.path() / "node" / "db", dir.path() / "s.snap"));
    Parts parts = Parts::of(read_bytes(dir.path() / "s.snap"));
    Header h = parts.parsed_header();
    // The creation time is the one field that differs from run to run; with it fixed, the same
    // chain has to give the same bytes.
    h.created_unix = 0;
    parts.set_header(h);
    const Bytes golden = parts.file();
    const fs::path fixture = fs::path(TESSARIL_TEST_DATA_DIR) / "snapshot_small.snap";
    // With the variable set the file is written before it is compared, so the comparison below
    // passes by itself. The stored verdict still has to fit, and its digest check fails until the
    // outside verifier has been run on the new file.
    if (std::getenv("TESSARIL_UPDATE_GOLDEN") != nullptr) write_bytes(fixture, golden);
    ASSERT_EQ(golden, read_bytes(fixture)) << "the export changed: rerun with TESSARIL_UPDATE_GOLDEN=1, then "
                                              "node tools/oracles/snapshot_verify.mjs";

    const std::string verdict = tessaril::testing::read(fs::path(TESSARIL_TEST_DATA_DIR) / "snapshot_small.json");
    // The expected roots are taken from the block inside the file, not computed here, so the
    // verdict is compared with what the snapshot itself states.
    const auto block = *tessaril_types::from_json<tessaril_types::block::Block>(as_text(parts.find(Table::Block)->value));
    EXPECT_NE(verdict.find("\"accepted\": true"), std::string::npos) << verdict;
    EXPECT_NE(verdict.find("\"state_root\": \"" + tessaril::hex::encode_prefixed(block.header.state_root.bytes) + "\""),
              std::string::npos);
    // The staking root travels in the block header's mix_hash field.
    EXPECT_NE(verdict.find("\"staking_root\": \"" + tessaril::hex::encode_prefixed(block.header.mix_hash.bytes) + "\""),
              std::string::npos);
    // The last 32 bytes of the file are its digest. This ties the verdict to exactly these bytes,
    // so a verdict for an older file does not pass.
    EXPECT_NE(verdict.find("\"digest\": \"" +
                           tessaril::hex::encode_prefixed(ByteView(golden).last(32)) + "\""),
              std::string::npos);

    // The arguments must be the same as for the chain above, or the import would refuse the file
    // for its genesis.
    const auto genesis = *tessaril_node::chain_parts::parse_genesis(bft_genesis_json(12, 4244));
    write_bytes(dir.path() / "g.snap", golden);
    std::string printed;
    auto r = snapshot::import(dir.path() / "copy" / "db", genesis, dir.path() / "g.snap", std::nullopt, true, &printed);
    ASSERT_TRUE(r) << r.error().report();
    // Each length from 0 to one byte short of the whole file is tried in memory; the multiples of
    // 997, the empty file among them, also go through the import from disk.
    for (std::size_t n = 0; n < golden.size(); ++n) {
        const auto cut = ByteView(golden).first(n);
        ASSERT_FALSE(snapshot::read_bytes(cut)) << n;
        if (n % 997 != 0) continue;  // the whole import on some: nothing is written
        write_bytes(dir.path() / "t.snap", cut);
        auto t = snapshot::import(dir.path() / "cut" / "db", genesis, dir.path() / "t.snap", std::nullopt, true, &printed);
        ASSERT_FALSE(t) << n;
        // Not even the parent of the database directory may have been created.
        ASSERT_FALSE(fs::exists(dir.path() / "cut")) << n;
    }
}

}  // namespace
