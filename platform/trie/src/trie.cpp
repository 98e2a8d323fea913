#include "tessaril/trie.hpp"

#include <algorithm>
#include <cstring>

#include "tessaril/check.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/rlp.hpp"

namespace tessaril::trie {
namespace {

// A reference to a child node: its whole encoding when shorter than 32
// bytes, else the RLP string of its hash (0xa0 + 32 bytes). Either way at
// most 33 bytes, so refs live on the stack.
struct Ref {
    std::array<std::uint8_t, 33> bytes;
    std::uint8_t size = 0;
};

inline unsigned nibble(ByteView key, std::size_t i) noexcept {
    const std::uint8_t b = key[i / 2];
    return (i % 2 == 0) ? b >> 4 : b & 0x0f;
}

class Builder {
public:
    explicit Builder(std::span<const Entry> entries) : m_entries(entries) {}

    Hash root() {
        if (m_entries.empty()) return EMPTY_ROOT;
        Bytes encoding;
        encode_node(0, m_entries.size(), 0, encoding);
        return keccak::keccak256(encoding);
    }

private:
    // Hex-prefix encoding of nibbles [from, to) of `key`, as an RLP string.
    static void append_path(Bytes& out, ByteView key, std::size_t from, std::size_t to, bool leaf) {
        const std::size_t count = to - from;
        std::uint8_t buf[1 + 64 + 1];
        std::uint8_t* compact = buf;
        Bytes big;
        if (count / 2 + 1 > sizeof buf) {
            big.resize(count / 2 + 1);
            compact = big.data();
        }
        const std::uint8_t flag = leaf ? 0x20 : 0x00;
        std::size_t i = from;
        std::size_t n = 0;
        if (count % 2 == 1) {
            compact[n++] = static_cast<std::uint8_t>(flag | 0x10 | nibble(key, i));
            ++i;
        } else {
            compact[n++] = flag;
        }
        for (; i < to; i += 2)
            compact[n++] = static_cast<std::uint8_t>(nibble(key, i) << 4 | nibble(key, i + 1));
        rlp::append_bytes(out, ByteView(compact, n));
    }

    // Encodes the node holding entries [lo, hi), all of which share their
    // first `depth` nibbles, appending its RLP to `out`.
    void encode_node(std::size_t lo, std::size_t hi, std::size_t depth, Bytes& out) {
        const ByteView first = m_entries[lo].key;
        if (hi - lo == 1) {
            Bytes payload;
            append_path(payload, first, depth, first.size() * 2, true);
            rlp::append_bytes(payload, m_entries[lo].value);
            rlp::write_list_header(out, payload.size());
            out.insert(out.end(), payload.begin(), payload.end());
            return;
        }
        // Sorted input: the prefix shared by all entries is the one shared by
        // the first and the last.
        const ByteView last = m_entries[hi - 1].key;
        const std::size_t limit = std::min(first.size(), last.size()) * 2;
        std::size_t common = depth;
        while (common < limit && nibble(first, common) == nibble(last, common)) ++common;
        if (common > depth) {
            Ref child = encode_branch(lo, hi, common);
            Bytes payload;
            append_path(payload, first, depth, common, false);
            payload.insert(payload.end(), child.bytes.begin(), child.bytes.begin() + child.size);
            rlp::write_list_header(out, payload.size());
            out.insert(out.end(), payload.begin(), payload.end());
            return;
        }
        encode_branch_into(lo, hi, depth, out);
    }

    Ref encode_branch(std::size_t lo, std::size_t hi, std::size_t depth) {
        Bytes encoding;
        encode_branch_into(lo, hi, depth, encoding);
        return make_ref(encoding);
    }

    void encode_branch_into(std::size_t lo, std::size_t hi, std::size_t depth, Bytes& out) {
        // At most one key ends exactly here (keys are unique); being the
        // shortest, it sorts first.
        ByteView value;
        bool has_value = false;
        if (m_entries[lo].key.size() * 2 == depth) {
            value = m_entries[lo].value;
            has_value = true;
            ++lo;
        }
        std::array<Ref, 16> children{};
        std::size_t i = lo;
        while (i < hi) {
            const unsigned n = nibble(m_entries[i].key, depth);
            std::size_t j = i + 1;
            while (j < hi && nibble(m_entries[j].key, depth) == n) ++j;
            Bytes child;
            encode_node(i, j, depth + 1, child);
            children[n] = make_ref(child);
            i = j;
        }
        Bytes payload;
        for (const Ref& c : children) {
            if (c.size == 0)
                payload.push_back(0x80);
            else
                payload.insert(payload.end(), c.bytes.begin(), c.bytes.begin() + c.size);
        }
        if (has_value)
            rlp::append_bytes(payload, value);
        else
            payload.push_back(0x80);
        rlp::write_list_header(out, payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
    }

    static Ref make_ref(const Bytes& encoding) {
        Ref r;
        if (encoding.size() < 32) {
            std::memcpy(r.bytes.data(), encoding.data(), encoding.size());
            r.size = static_cast<std::uint8_t>(encoding.size());
        } else {
            r.bytes[0] = 0xa0;
            const Hash h = keccak::keccak256(encoding);
            std::memcpy(r.bytes.data() + 1, h.data(), 32);
            r.size = 33;
        }
        return r;
    }

    std::span<const Entry> m_entries;
};

bool less(ByteView a, ByteView b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Hash root(std::span<const Entry> entries) {
    for (std::size_t i = 1; i < entries.size(); ++i) TESSARIL_CHECK(less(entries[i - 1].key, entries[i].key));
    return Builder(entries).root();
}

}  // namespace tessaril::trie
