/*
 * Turns state-test JSON into interpreter inputs, runs the cases of one fork and compares the
 * results with the fixture's state root and logs hash. run_path gathers files and merges the
 * reports of run_file, which executes against the parsed pre-state, applies the changes to a copy
 * and hashes that copy. prepare_cases uses the same parsers but stops before execution and hands
 * the built cases to its caller. The parsers signal a bad field by throwing FormatError, which
 * these two callers turn into a failure line or an error string.
 */
#include "statetest.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tessaril/evm_engine/evm.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/rlp.hpp"
#include "tessaril/secp256k1.hpp"
#include "tessaril/trie.hpp"
#if defined(TESSARIL_HAVE_PRECOMPILES)
#include "tessaril/precompiles.hpp"
#endif

namespace tessaril::evm::statetest {
namespace {

using json = nlohmann::json;

/// A malformed field of a test file.
struct FormatError {
    // FormatError does not derive from std::exception, so code that calls the parsers needs a
    // catch clause of its own for it.
    std::string what;
};

// Holds its data by value, so copying a State gives run_file a post-state it can change while the
// pre-state stays as parsed.
struct StateAccount {
    Uint256 balance;
    std::uint64_t nonce = 0;
    Bytes code;
    std::map<Uint256, Uint256> storage;  ///< nonzero values only
};
using State = std::map<Address, StateAccount>;

Bytes parse_bytes(const json& v) {
    if (!v.is_string()) throw FormatError{"expected a hex string"};
    auto r = hex::decode(hex::strip_prefix(v.get<std::string>()));
    if (!r) throw FormatError{"bad hex: " + v.get<std::string>()};
    return std::move(*r);
}

// Takes JSON strings only; a bare JSON number is rejected as malformed even if its value would
// fit.
Uint256 parse_word(const json& v) {
    if (!v.is_string()) throw FormatError{"expected a number string"};
    auto r = Uint256::from_string(v.get<std::string>());
    if (!r) throw FormatError{"bad number: " + v.get<std::string>()};
    return *r;
}

// The length must match exactly, with no padding or cutting: an address with N = 20 needs 40 hex
// digits after the prefix. Shorter number-like fields have to go through parse_word instead.
template <std::size_t N>
std::array<std::uint8_t, N> parse_fixed(const json& v) {
    const Bytes b = parse_bytes(v);
    if (b.size() != N) throw FormatError{"bad length: " + v.get<std::string>()};
    std::array<std::uint8_t, N> out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

std::uint64_t parse_u64(const json& v) {
    const Uint256 w = parse_word(v);
    if (!w.fits_u64()) throw FormatError{"number above 64 bits"};
    return w.low_u64();
}

// Every account must have balance, nonce, code and storage, because at() throws a JSON exception
// for a missing key. Callers therefore have to catch both that and FormatError.
State parse_state(const json& pre) {
    State state;
    for (const auto& [key, acc] : pre.items()) {
        StateAccount a;
        a.balance = parse_word(acc.at("balance"));
        a.nonce = parse_u64(acc.at("nonce"));
        a.code = parse_bytes(acc.at("code"));
        for (const auto& [slot, value] : acc.at("storage").items()) {
            const Uint256 v = parse_word(value);
            // Zero means the same as an absent slot. Storing it would add a leaf to the storage
            // trie, changing the root, and would make has_storage report true for an account
            // without storage. The key is wrapped in json() because the parsers take JSON values.
            if (!v.is_zero()) a.storage[parse_word(json(slot))] = v;
        }
        state[parse_fixed<20>(json(key))] = std::move(a);
    }
    return state;
}

/// The pre-state as the interpreter's reader. BLOCKHASH of block n reads
/// Keccak-256 of n's decimal digits, the hashes the suite was filled with.
class MemoryDatabase final : public Database {
public:
    // Keeps a reference to the state and indexes its code once, so the state must outlive the
    // reader and stay unchanged. Accounts with identical code share one m_code entry.
    explicit MemoryDatabase(const State& state) : m_state(state) {
        for (const auto& [a, acc] : state) {
            const Bytes32 h = keccak::keccak256(acc.code);
            m_code[h] = acc.code;
            m_code_hash[a] = h;
        }
    }
    Result<std::optional<AccountInfo>, DatabaseError> basic(const Address& address) override {
        const auto it = m_state.find(address);
        if (it == m_state.end()) return std::optional<AccountInfo>{};
        AccountInfo info;
        info.balance = it->second.balance;
        info.nonce = it->second.nonce;
        // at() cannot miss here: the constructor hashed the code of every account in the same
        // state.
        info.code_hash = m_code_hash.at(address);
        info.code = it->second.code;
        return std::optional<AccountInfo>(std::move(info));
    }
    Result<Bytes, DatabaseError> code_by_hash(const Bytes32& code_hash) override {
        const auto it = m_code.find(code_hash);
        return it == m_code.end() ? Bytes{} : it->second;
    }
    Result<Uint256, DatabaseError> storage(const Address& address, const Uint256& slot) override {
        const auto it = m_state.find(address);
        if (it == m_state.end()) return Uint256{};
        const auto s = it->second.storage.find(slot);
        return s == it->second.storage.end() ? Uint256{} : s->second;
    }
    Result<Bytes32, DatabaseError> block_hash(std::uint64_t number) override {
        return keccak::keccak256(as_bytes(std::to_string(number)));
    }
    // Non-emptiness of the map is a sufficient test because parse_state and apply_changes both
    // keep zero values out of it.
    Result<bool, DatabaseError> has_storage(const Address& address) override {
        const auto it = m_state.find(address);
        return it != m_state.end() && !it->second.storage.empty();
    }

private:
    const State& m_state;
    std::map<Bytes32, Bytes> m_code;
    std::map<Address, Bytes32> m_code_hash;  ///< hashed once: the state does not change under a reader
};

// Brings the state up to date in place. Each change carries the final balance and nonce, not a
// difference, so these are assigned. Accounts that were not touched are passed over entirely.
void apply_changes(State& state, const ChangeSet& changes) {
    for (const AccountChange& c : changes) {
        if (!c.touched) continue;
        // Checked before anything is written, so the info and slots of a destroyed account are
        // ignored and its old storage disappears with it.
        if (c.self_destructed) {
            state.erase(c.address);
            continue;
        }
        // operator[] creates the account when it is new. If it turns out empty, the check at the
        // end of the loop body removes it again, after which this reference is no longer valid.
        StateAccount& a = state[c.address];
        a.balance = c.info.balance;
        a.nonce = c.info.nonce;
        // Code is replaced only when the change carries it; otherwise the account keeps the code
        // it had.
        if (c.info.code) a.code = *c.info.code;
        for (const SlotChange& s : c.slots) {
            // A slot whose value ends where it began needs no write. For the rest, a zero erases
            // the entry, which keeps the map to nonzero values: 5 to 0 removes the slot, 0 to 5
            // adds it.
            if (s.present == s.original) continue;
            if (s.present.is_zero())
                a.storage.erase(s.slot);
            else
                a.storage[s.slot] = s.present;
        }
        // A touched account left empty is removed (EIP-161).
        if (a.nonce == 0 && a.balance.is_zero() && a.code.empty()) state.erase(c.address);
    }
}

// RLP integers have no leading zero bytes, so the 32-byte form cannot be appended as a plain byte
// string: 1 is encoded as the single byte 0x01.
void append_word(Bytes& out, const Uint256& v) {
    const auto b = v.to_be_bytes();
    rlp::append_uint_be(out, b);
}

// Computes the root in two levels: each account's slots form a storage trie, whose root goes into
// that account's leaf in the state trie. Keys in both tries are Keccak-256 hashes of the slot or
// address.
Bytes32 state_root(const State& state) {
    std::vector<std::pair<Bytes32, Bytes>> leaves;
    leaves.reserve(state.size());
    for (const auto& [address, acc] : state) {
        std::vector<std::pair<Bytes32, Bytes>> slots;
        for (const auto& [slot, value] : acc.storage) {
            Bytes v;
            append_word(v, value);
            slots.emplace_back(keccak::keccak256(slot.to_be_bytes()), std::move(v));
        }
        // The map iterates in slot order, but the trie is keyed by hash, and hashing scrambles
        // that order. The pairs are therefore sorted again by hashed key; the account leaves below
        // need the same step.
        std::sort(slots.begin(), slots.end());
        std::vector<trie::Entry> entries;
        for (const auto& [k, v] : slots) entries.push_back({k, v});
        const auto storage_root = trie::root(entries);

        // An account leaf is the RLP list of nonce, balance, storage root and code hash, in
        // exactly this order. The fields are encoded first because the list header has to state
        // their total length.
        Bytes payload;
        rlp::append_uint(payload, acc.nonce);
        append_word(payload, acc.balance);
        rlp::append_bytes(payload, storage_root);
        rlp::append_bytes(payload, keccak::keccak256(acc.code));
        Bytes leaf;
        rlp::write_list_header(leaf, payload.size());
        leaf.insert(leaf.end(), payload.begin(), payload.end());
        leaves.emplace_back(keccak::keccak256(address), std::move(leaf));
    }
    std::sort(leaves.begin(), leaves.end());
    std::vector<trie::Entry> entries;
    for (const auto& [k, v] : leaves) entries.push_back({k, v});
    return trie::root(entries);
}

// Hashes the RLP list of all logs, each being a list of address, topic list and data. Inner lists
// are built before outer ones since every header needs the size of its payload. Without logs the
// payload is empty and the hash is that of the single byte 0xc0, so refused and reverted cases
// still have a well-defined value to compare.
Bytes32 logs_hash(const std::vector<Log>& logs) {
    Bytes payload;
    for (const Log& log : logs) {
        Bytes item;
        rlp::append_bytes(item, log.address);
        Bytes topics;
        for (const auto& t : log.topics) rlp::append_bytes(topics, t);
        rlp::write_list_header(item, topics.size());
        item.insert(item.end(), topics.begin(), topics.end());
        rlp::append_bytes(item, log.data);
        rlp::write_list_header(payload, item.size());
        payload.insert(payload.end(), item.begin(), item.end());
    }
    Bytes list;
    rlp::write_list_header(list, payload.size());
    list.insert(list.end(), payload.begin(), payload.end());
    return keccak::keccak256(list);
}

/// Builds the transaction of one case; nullopt, with `refusal` saying why,
/// when the transaction cannot be carried at all: a field that cannot be
/// represented (a gas limit or nonce above 64 bits, a value above 2^256 - 1),
/// or a transaction type the interpreter does not run.
std::optional<TxEnv> build_tx(const json& t, std::size_t data_i, std::size_t gas_i, std::size_t value_i,
                              std::string& refusal) {
    // A set-code transaction (type 4) is the only form with an authorization
    // list. Running it without the list would execute a different
    // transaction, so it is refused as a type that is not carried.
    if (t.contains("authorizationList")) {
        refusal = "refused: type 4 (set-code) transaction is not carried";
        return std::nullopt;
    }
    TxEnv tx;
    // Read as full words and not with parse_u64, which would throw FormatError: an oversized gas
    // limit has to become a refusal that a fixture may expect, not a malformed test.
    const Uint256 gas = parse_word(t.at("gasLimit").at(gas_i));
    const Uint256 nonce = parse_word(t.at("nonce"));
    if (!gas.fits_u64() || !nonce.fits_u64()) {
        refusal = "refused: gas limit or nonce above 64 bits";
        return std::nullopt;
    }
    tx.gas_limit = gas.low_u64();
    tx.nonce = nonce.low_u64();
    tx.data = parse_bytes(t.at("data").at(data_i));
    // The suite writes values above 2^256 - 1 as "0x:bigint 0x…": no
    // transaction can carry them.
    const json& value = t.at("value").at(value_i);
    // Tested before parse_word for the same reason: the marker is not a number, and parsing it
    // would report the test as malformed.
    if (value.is_string() && value.get<std::string>().rfind("0x:bigint", 0) == 0) {
        refusal = "refused: value above 2^256 - 1";
        return std::nullopt;
    }
    tx.value = parse_word(value);
    // The sender is taken directly when given; otherwise it is derived from the key by way of its
    // public key. One of the two fields has to be present, or at() throws.
    if (t.contains("sender")) {
        tx.caller = parse_fixed<20>(t.at("sender"));
    } else {
        const auto secret = parse_fixed<32>(t.at("secretKey"));
        auto pk = secp256k1::public_key_from_secret(secret);
        if (!pk) throw FormatError{"bad secret key"};
        tx.caller = secp256k1::address_of(*pk);
    }
    const std::string to = t.at("to").get<std::string>();
    // An empty string means contract creation, and the recipient is left unset.
    if (!to.empty()) tx.to = parse_fixed<20>(t.at("to"));
    // The type is inferred from the fields present, and the order of these checks matters. A fee
    // cap gives Eip1559; an access list then raises only a Legacy transaction to AccessList; blob
    // hashes override either, as a blob transaction also has a fee cap and may have an access
    // list.
    if (t.contains("maxFeePerGas")) {
        tx.type = TxType::Eip1559;
        tx.gas_price = parse_word(t.at("maxFeePerGas"));
        tx.priority_fee = parse_word(t.at("maxPriorityFeePerGas"));
    } else {
        tx.gas_price = parse_word(t.at("gasPrice"));
    }
    if (t.contains("accessLists")) {
        const json& lists = t.at("accessLists");
        if (tx.type == TxType::Legacy) tx.type = TxType::AccessList;
        // Access lists run parallel to the data entries, so the data index selects the list. A
        // null or absent entry adds no items, yet the type has already been raised and stays so.
        if (data_i < lists.size() && !lists.at(data_i).is_null()) {
            for (const auto& item : lists.at(data_i)) {
                AccessListItem a;
                a.address = parse_fixed<20>(item.at("address"));
                for (const auto& k : item.at("storageKeys")) a.storage_keys.push_back(parse_fixed<32>(k));
                tx.access_list.push_back(std::move(a));
            }
        }
    }
    if (t.contains("blobVersionedHashes")) {
        tx.type = TxType::Blob;
        for (const auto& h : t.at("blobVersionedHashes")) tx.blob_hashes.push_back(parse_fixed<32>(h));
        tx.max_fee_per_blob_gas = parse_word(t.at("maxFeePerBlobGas"));
    }
    return tx;
}

std::string hex32(const Bytes32& h) { return hex::encode_prefixed(h); }

/// The reader together with the state it reads.
class OwningDatabase final : public Database {
public:
    explicit OwningDatabase(State state) : m_state(std::move(state)), m_db(m_state) {}
    Result<std::optional<AccountInfo>, DatabaseError> basic(const Address& a) override { return m_db.basic(a); }
    Result<Bytes, DatabaseError> code_by_hash(const Bytes32& h) override { return m_db.code_by_hash(h); }
    Result<Uint256, DatabaseError> storage(const Address& a, const Uint256& s) override { return m_db.storage(a, s); }
    Result<Bytes32, DatabaseError> block_hash(std::uint64_t n) override { return m_db.block_hash(n); }
    Result<bool, DatabaseError> has_storage(const Address& a) override { return m_db.has_storage(a); }

private:
    // Declared before m_db on purpose: members are initialized in declaration order, and m_db's
    // constructor reads this state and keeps a reference to it.
    State m_state;
    MemoryDatabase m_db;
};

// Leaves env.tx alone, since one environment serves several transactions. Number, coinbase,
// timestamp, gas limit and difficulty are required; a missing base fee becomes zero, and the other
// optional fields keep their defaults.
Env parse_env(const json& e) {
    Env env;
    env.cfg.chain_id = 1;
    env.block.number = parse_u64(e.at("currentNumber"));
    env.block.coinbase = parse_fixed<20>(e.at("currentCoinbase"));
    env.block.timestamp = parse_u64(e.at("currentTimestamp"));
    env.block.gas_limit = parse_u64(e.at("currentGasLimit"));
    env.block.base_fee = e.contains("currentBaseFee") ? parse_word(e.at("currentBaseFee")) : Uint256{};
    env.block.difficulty = parse_word(e.at("currentDifficulty"));
    // Parsed as a number and widened to 32 big-endian bytes, so a short form is accepted: 0x20000
    // fills the low three bytes and the rest are zero. parse_fixed<32> would reject it.
    if (e.contains("currentRandom")) env.block.prevrandao = parse_word(e.at("currentRandom")).to_be_bytes();
    if (e.contains("currentExcessBlobGas")) env.block.excess_blob_gas = parse_u64(e.at("currentExcessBlobGas"));
    return env;
}

}  // namespace

// The table is built on the first call and shared afterwards; C++ makes that initialization happen
// once even with concurrent callers. A build without TESSARIL_HAVE_PRECOMPILES gets an empty
// table.
const PrecompileTable& standard_precompiles() {
    static const PrecompileTable table = [] {
        PrecompileTable t;
#if defined(TESSARIL_HAVE_PRECOMPILES)
        t.install(precompiles::cancun());
#endif
        return t;
    }();
    return table;
}

// Returns the cases ready to execute but without their expected results. It is all or nothing: one
// malformed field sets error and discards the cases already collected. On success error is not
// written, so the caller should pass it in empty.
std::vector<PreparedCase> prepare_cases(const std::filesystem::path& file, const std::string& fork, std::string& error) {
    std::vector<PreparedCase> out;
    try {
        std::ifstream in(file, std::ios::binary);
        const json doc = json::parse(in);
        for (const auto& [name, test] : doc.items()) {
            if (!test.contains("post") || !test.at("post").contains(fork)) continue;
            // One database serves all cases of a test. The shared pointer keeps it alive for as
            // long as any of them exists.
            auto db = std::make_shared<OwningDatabase>(parse_state(test.at("pre")));
            const Env env = parse_env(test.at("env"));
            for (const json& c : test.at("post").at(fork)) {
                const json& idx = c.at("indexes");
                const auto di = idx.at("data").get<std::size_t>();
                const auto gi = idx.at("gas").get<std::size_t>();
                const auto vi = idx.at("value").get<std::size_t>();
                std::string refusal;
                auto tx = build_tx(test.at("transaction"), di, gi, vi, refusal);
                // A transaction that cannot be built is left out without a message, as there is
                // nothing to execute. Cases that execute itself would reject are still returned.
                if (!tx) continue;
                PreparedCase p;
                p.name = name + " d" + std::to_string(di) + " g" + std::to_string(gi) + " v" + std::to_string(vi);
                p.database = db;
                p.env = env;
                p.env.tx = std::move(*tx);
                out.push_back(std::move(p));
            }
        }
    } catch (const FormatError& fe) {
        error = fe.what;
        out.clear();
    } catch (const std::exception& e) {
        error = e.what();
        out.clear();
    }
    return out;
}

void Report::merge(const Report& other) {
    files += other.files;
    passed += other.passed;
    failed += other.failed;
    for (const auto& [reason, n] : other.skipped) skipped[reason] += n;
    failures.insert(failures.end(), other.failures.begin(), other.failures.end());
}

// Failures are recorded in the report at the narrowest level that applies: an unreadable file
// counts as one failure, a malformed test as one, and otherwise each case counts by itself.
Report run_file(const std::filesystem::path& file, const Options& options) {
    Report report;
    const std::string where = file.string();
    json doc;
    try {
        std::ifstream in(file, std::ios::binary);
        doc = json::parse(in);
    } catch (const std::exception& e) {
        ++report.failed;
        report.failures.push_back(where + ": unreadable: " + e.what());
        return report;
    }
    // Valid JSON that is not an object holds no tests and gives an empty report. run_path turns
    // that into a failure if no other file yields a case.
    if (!doc.is_object()) return report;
    // One context for the whole file: each case also checks that nothing of
    // the one before leaks through the reused buffers.
    ExecutionContext context(ExecutionContext::Options{.dispatch = options.dispatch});
    bool counted = false;
    for (const auto& [name, test] : doc.items()) {
        if (!test.is_object() || !test.contains("post") || !test.at("post").contains(options.fork)) {
            ++report.skipped["test without a " + options.fork + " post-state (whole test)"];
            continue;
        }
        // The file is counted at its first test for the fork, and only once. A file whose tests
        // are all for other forks adds to skipped but not to files.
        if (!counted) {
            ++report.files;
            counted = true;
        }
        try {
            const State pre = parse_state(test.at("pre"));
            Env env = parse_env(test.at("env"));

            const auto& cases = test.at("post").at(options.fork);
            for (std::size_t ci = 0; ci < cases.size(); ++ci) {
                const json& c = cases.at(ci);
                const json& idx = c.at("indexes");
                const auto di = idx.at("data").get<std::size_t>();
                const auto gi = idx.at("gas").get<std::size_t>();
                const auto vi = idx.at("value").get<std::size_t>();
                const std::string label =
                    where + " " + name + " d" + std::to_string(di) + " g" + std::to_string(gi) + " v" + std::to_string(vi);
                const bool expect_refusal = c.contains("expectException");
                const Bytes32 want_root = parse_fixed<32>(c.at("hash"));
                const Bytes32 want_logs = parse_fixed<32>(c.at("logs"));

                // Starts as the pre-state and stays so when the transaction is refused. The root
                // check below then verifies that a refusal changed nothing.
                State post = pre;
                std::vector<Log> logs;
                std::string outcome = "refused";
                // On refusal build_tx overwrites outcome with its reason, which then appears in
                // the failure message.
                const auto tx = build_tx(test.at("transaction"), di, gi, vi, outcome);
                if (tx) {
                    env.tx = *tx;
                    MemoryDatabase db(pre);
                    // The reader is bound to pre while the changes go to post, so the state does
                    // not change under it and the next case of this test starts from the same
                    // accounts.
                    auto out = execute(db, env, standard_precompiles(), nullptr, context);
                    if (out) {
                        apply_changes(post, out->changes);
                        if (const auto* s = std::get_if<Success>(&out->result)) {
                            logs = s->logs;
                            outcome = "success";
                        } else if (std::holds_alternative<Revert>(out->result)) {
                            outcome = "revert";
                        } else {
                            outcome = std::string("halt ") + std::string(evm::name(std::get<Halt>(out->result).reason));
                        }
                    } else {
                        outcome = out.error().message();
                    }
                }
                // Refusals come from two places: build_tx returning nothing, or execute returning
                // an error whose message starts with this prefix. The wording is therefore part of
                // the logic. Revert and halt are not refusals: the transaction ran, and its state
                // changes are applied.
                const bool refused = !tx || outcome.rfind("invalid transaction", 0) == 0;
                std::string fault;
                if (expect_refusal && !refused) fault = "expected " + c.at("expectException").get<std::string>() + ", got " + outcome;
                if (!expect_refusal && refused) fault = "unexpected refusal: " + outcome;
                // Hashes are compared only once the verdict on refusal agrees, and the state root
                // goes first. A case thus reports a single fault, the earliest in that order. An
                // expected refusal has to pass both hash checks too.
                if (fault.empty()) {
                    const Bytes32 root = state_root(post);
                    const Bytes32 lh = logs_hash(logs);
                    if (root != want_root) fault = "state root " + hex32(root) + ", want " + hex32(want_root) + " (" + outcome + ")";
                    else if (lh != want_logs) fault = "logs hash " + hex32(lh) + ", want " + hex32(want_logs) + " (" + outcome + ")";
                }
                if (fault.empty()) {
                    ++report.passed;
                } else {
                    ++report.failed;
                    report.failures.push_back(label + ": " + fault);
                }
            }
        } catch (const FormatError& fe) {
            // A malformed field ends this test's remaining cases and counts as one failure.
            // Results of its earlier cases stay in the report, and the loop goes on with the next
            // test.
            ++report.failed;
            report.failures.push_back(where + " " + name + ": malformed: " + fe.what);
        } catch (const json::exception& je) {
            ++report.failed;
            report.failures.push_back(where + " " + name + ": malformed: " + je.what());
        }
    }
    return report;
}

// Accepts a file or a folder. A file named directly is run whatever its extension, while a folder
// contributes only its .json files, at any depth.
Report run_path(const std::filesystem::path& path, const Options& options) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        Report r;
        ++r.failed;
        r.failures.push_back(path.string() + ": no such file or directory");
        return r;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path, ec)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
            if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
        // Directory iteration has no specified order; sorting keeps the failure lines in the same
        // order from run to run.
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    Report total;
    for (const auto& f : files) total.merge(run_file(f, options));
    // A path that yields no case is a fixture gone missing, not a pass.
    if (total.passed + total.failed == 0) {
        // Cases passed plus failed is the test, so skipped tests do not count: a folder of three
        // files all written for another fork ends with one failure that names the path and 3
        // files.
        ++total.failed;
        total.failures.push_back(path.string() + ": no " + options.fork + " case in " + std::to_string(files.size()) +
                                 " state-test files");
    }
    return total;
}

}  // namespace tessaril::evm::statetest
