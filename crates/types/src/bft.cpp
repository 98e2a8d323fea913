/*
 * Gives BftData and DoubleSignEvidence their JSON forms and derives a commitment hash from
 * BftData. The readers are driven by the field tables, while the writers spell the same names by
 * hand, so a field has to be added in both places. The writers also feed commitment(), so changing
 * a key, its order or the form of a value changes the hash.
 */
#include "tessaril/types/bft.hpp"

#include <array>
#include <string>

#include "tessaril/keccak.hpp"

namespace tessaril_types::block {
namespace {

using json::Presence;

constexpr std::array<json::Field<BftData>, 3> BFT_DATA_FIELDS = {
    json::field<&BftData::last_commit>("last_commit", Presence::Defaulted),
    json::field<&BftData::last_commit_signers>("last_commit_signers", Presence::Defaulted),
    json::field<&BftData::evidence>("evidence", Presence::Defaulted),
};

constexpr std::array<json::Field<DoubleSignEvidence>, 7> EVIDENCE_FIELDS = {
    json::field<&DoubleSignEvidence::pubkey>("pubkey"), json::field<&DoubleSignEvidence::height>("height"),
    json::field<&DoubleSignEvidence::round>("round"),   json::field<&DoubleSignEvidence::vote_a>("vote_a"),
    json::field<&DoubleSignEvidence::sig_a>("sig_a"),   json::field<&DoubleSignEvidence::vote_b>("vote_b"),
    json::field<&DoubleSignEvidence::sig_b>("sig_b"),
};

}  // namespace

// Keccak-256 of the text write_value produces, with no separate encoding. Empty data hashes the
// text {"last_commit":"0x","last_commit_signers":[],"evidence":[]}, not an empty input. The 128 is
// only a starting capacity.
Bytes32 BftData::commitment() const {
    std::string text;
    text.reserve(128);
    json::Writer w(text);
    write_value(w, *this);
    return Bytes32{tessaril::keccak::keccak256(tessaril::as_bytes(text))};
}

json::Status read_value(json::Reader& r, BftData& out) {
    // Filled apart from `out`, so a failed read leaves the caller's value as it was.
    BftData data;
    if (auto s = json::read_record(r, BFT_DATA_EXPECTED, BFT_DATA_FIELDS, data); !s) return s;
    out = std::move(data);
    return {};
}

json::Status read_value(json::Reader& r, DoubleSignEvidence& out) {
    DoubleSignEvidence evidence;
    if (auto s = json::read_record(r, DOUBLE_SIGN_EVIDENCE_EXPECTED, EVIDENCE_FIELDS, evidence); !s) return s;
    out = std::move(evidence);
    return {};
}

void write_value(json::Writer& w, const DoubleSignEvidence& v) {
    w.begin_object();
    w.key("pubkey");
    write_value(w, v.pubkey);
    w.key("height");
    w.u64(v.height);
    w.key("round");
    w.u64(v.round);
    w.key("vote_a");
    write_value(w, v.vote_a);
    w.key("sig_a");
    write_value(w, v.sig_a);
    w.key("vote_b");
    write_value(w, v.vote_b);
    w.key("sig_b");
    write_value(w, v.sig_b);
    w.end_object();
}

void write_value(json::Writer& w, const BftData& v) {
    w.begin_object();
    w.key("last_commit");
    write_value(w, v.last_commit);
    // Array order is kept as given, so the same signers in another order give another commitment.
    w.key("last_commit_signers");
    w.begin_array();
    for (const auto& key : v.last_commit_signers) write_value(w, key);
    w.end_array();
    w.key("evidence");
    w.begin_array();
    for (const auto& e : v.evidence) write_value(w, e);
    w.end_array();
    w.end_object();
}

}  // namespace tessaril_types::block
