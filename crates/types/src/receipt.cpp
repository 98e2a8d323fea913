/*
 * Converts accounts, logs and receipts to and from JSON and supplies the value of an empty
 * account. Reading is driven by the field tables, which read_record walks; writing is spelled out
 * by hand in the same key order. The two sides share no list, so a field added, renamed or dropped
 * has to change in its table and in its write_value together. Receipts nest logs, and the list
 * functions wrap the same per-record code in an array.
 */
#include "tessaril/types/receipt.hpp"

#include "tessaril/keccak.hpp"

namespace tessaril_types::receipt {
namespace {

using json::field;
using json::Presence;

constexpr std::array<json::Field<Account>, 4> ACCOUNT_FIELDS = {
    field<&Account::nonce>("nonce"),
    field<&Account::balance>("balance"),
    field<&Account::code_hash>("code_hash"),
    field<&Account::storage_root>("storage_root"),
};

constexpr std::array<json::Field<Log>, 3> LOG_FIELDS = {
    field<&Log::address>("address"),
    field<&Log::topics>("topics"),
    field<&Log::data>("data"),
};

constexpr std::array<json::Field<Receipt>, 7> RECEIPT_FIELDS = {
    field<&Receipt::tx_hash>("tx_hash"),
    field<&Receipt::tx_type>("tx_type"),
    field<&Receipt::success>("success"),
    field<&Receipt::cumulative_gas_used>("cumulative_gas_used"),
    field<&Receipt::gas_used>("gas_used"),
    field<&Receipt::logs>("logs"),
    // A missing member reads as absent; the array form still needs all seven.
    field<&Receipt::contract_address>("contract_address", Presence::Optional),
};


}  // namespace

// Keccak-256 of zero bytes, computed on the first call and kept for the life of the program, so
// the returned reference stays valid. Initialising a local static is thread-safe in C++.
const Bytes32& empty_code_hash() noexcept {
    static const Bytes32 hash{tessaril::keccak::keccak256({})};
    return hash;
}

// The two hashes are those of empty code and an empty trie, not zeros, so a value-initialised
// Account is not the same thing.
Account Account::empty() { return Account{0, Uint256{}, empty_code_hash(), EMPTY_TRIE_ROOT}; }

json::Result<Account> Account::deserialize(std::string_view text) { return from_json<Account>(text); }

std::string Account::serialize() const { return to_json(*this); }

json::Result<Log> Log::deserialize(std::string_view text) { return from_json<Log>(text); }

json::Status read_value(json::Reader& r, Account& out) { return json::read_record(r, "struct Account", ACCOUNT_FIELDS, out); }
json::Status read_value(json::Reader& r, Log& out) { return json::read_record(r, "struct Log", LOG_FIELDS, out); }
json::Status read_value(json::Reader& r, Receipt& out) { return json::read_record(r, "struct Receipt", RECEIPT_FIELDS, out); }

void write_value(json::Writer& w, const Account& v) {
    w.begin_object();
    w.key("nonce");
    w.u64(v.nonce);
    w.key("balance");
    write_value(w, v.balance);
    w.key("code_hash");
    write_value(w, v.code_hash);
    w.key("storage_root");
    write_value(w, v.storage_root);
    w.end_object();
}

void write_value(json::Writer& w, const Log& v) {
    w.begin_object();
    w.key("address");
    write_value(w, v.address);
    w.key("topics");
    w.begin_array();
    // Topics keep their stored order; a log without any writes an empty array, because its table
    // entry does not mark the key as optional.
    for (const Bytes32& t : v.topics) write_value(w, t);
    w.end_array();
    w.key("data");
    write_value(w, v.data);
    w.end_object();
}

void write_value(json::Writer& w, const Receipt& v) {
    w.begin_object();
    w.key("tx_hash");
    write_value(w, v.tx_hash);
    w.key("tx_type");
    w.u64(v.tx_type);
    w.key("success");
    w.boolean(v.success);
    w.key("cumulative_gas_used");
    w.u64(v.cumulative_gas_used);
    w.key("gas_used");
    w.u64(v.gas_used);
    w.key("logs");
    w.begin_array();
    for (const Log& l : v.logs) write_value(w, l);
    w.end_array();
    w.key("contract_address");
    // The key is written even when there is no address, as null, so each receipt's object carries
    // all seven keys.
    if (v.contract_address)
        write_value(w, *v.contract_address);
    else
        w.null();
    w.end_object();
}

// Receipts appear in vector order and carry no index of their own, so position is the only link to
// their place in the list. An empty vector gives an empty array.
std::string serialize_receipts(const std::vector<Receipt>& receipts) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const Receipt& r : receipts) write_value(w, r);
    w.end_array();
    return out;
}

json::Result<std::vector<Receipt>> deserialize_receipts(std::string_view text) {
    return from_json<std::vector<Receipt>>(text);
}

json::Result<std::vector<Log>> deserialize_logs(std::string_view text) { return from_json<std::vector<Log>>(text); }

}  // namespace tessaril_types::receipt
