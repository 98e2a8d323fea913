// `export-genesis`: the world state of a database as a genesis file.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fs.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/keccak.hpp"
#include "tessaril/node/chain_parts.hpp"
#include "tessaril/node/snapshot.hpp"
#include "tessaril/storage/database.hpp"
#include "tessaril/types/receipt.hpp"
#include "tessaril/types/staking.hpp"

namespace tessaril_node::snapshot {

namespace json = tessaril::json;
namespace sfs = std::filesystem;
using tessaril::ByteView;
using tessaril::Err;
using tessaril::Uint256;

namespace {

// Re-indents a compact JSON text: two spaces per level, ": " after a key,
// empty objects and arrays as a bare pair, no final line break.
std::string pretty(std::string_view compact) {
    // Works in one pass without a parser, so the input must be well-formed and free of white space
    // between tokens, as json::Writer leaves it. For example {"a":[1,2]} puts "a": [ at two
    // spaces, 1 and 2 at four, and the closing bracket back at two.
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    const auto newline = [&] {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
            case '"': {
                // Copies a string whole, so that braces, commas and colons inside it are not taken
                // for structure. An escape is skipped as two characters, which keeps \" from
                // ending the string. i stops on the closing quote and the outer loop steps past
                // it.
                const std::size_t start = i++;
                while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
                out.append(compact.substr(start, i - start + 1));
                break;
            }
            case '{':
            case '[':
                // An empty pair is taken in one step with depth unchanged; otherwise a line break
                // would land between its two characters.
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out += c;
                    out += compact[++i];
                    break;
                }
                out += c;
                ++depth;
                newline();
                break;
            case '}':
            case ']':
                // The depth falls before the line break, so the closing character lines up with
                // the line that opened it.
                --depth;
                newline();
                out += c;
                break;
            case ',':
                out += ',';
                newline();
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string hex_bytes(ByteView b) { return "0x" + tessaril::hex::encode(b); }

// One account as gathered from the "accounts", "code" and "storage" tables. The ordered map makes
// the slots come out in ascending order.
struct AllocEntry {
    Uint256 balance;
    std::uint64_t nonce = 0;
    tessaril::Bytes code;
    std::map<Uint256, Uint256> storage;
};

}  // namespace

// Gathers the state in memory first and writes out last, so an error while reading leaves an
// existing output file as it was. Balances, nonces, code, storage and stakes come from the
// database; chain_id, timestamp, extra_data, bft and emission_start come from the base genesis.
// The summary is appended to out_lines, or printed when that is null.
Result<void, Error> export_genesis(const sfs::path& data_dir, const sfs::path& genesis_path, const sfs::path& out,
                                   std::string* out_lines) {
    // 2-4: the database, its head and the empty-code hash.
    const chain_parts::Storage st = TESSARIL_TRY(chain_parts::open_db(data_dir));
    const tessaril_storage::db::Database& db = st.state.database();
    // The head number appears only in the summary, yet failing to read it ends the export before
    // the long scans begin.
    auto head = st.blocks.head_number();
    if (!head) return Err{Error::from(head.error()).context("reading head")};
    // The hash of zero bytes marks an account without code, so such accounts need no lookup in
    // "code".
    const auto empty_code = tessaril::keccak::keccak256({});

    // 5: the storage slots by address.
    std::map<tessaril_types::AccountAddress, std::map<Uint256, Uint256>> slots;
    auto scanned = db.for_each_from("storage", {}, [&](ByteView k, ByteView v) -> Result<void, std::string> {
        // A key is 20 address bytes followed by the slot number as 32 big-endian bytes, 52 in all,
        // and the value is 32 bytes. Rows of another shape are passed over.
        if (k.size() != 52 || v.size() != 32) return {};
        tessaril_types::AccountAddress a;
        std::copy(k.begin(), k.begin() + 20, a.bytes.begin());
        slots[a][Uint256::from_be_bytes(k.subspan(20))] = Uint256::from_be_bytes(v);
        return {};
    });
    if (!scanned) return Error::from(scanned.error());

    // 6: the accounts, with their code and slots.
    auto accounts = db.iter_cf("accounts");
    if (!accounts) return Error::from(accounts.error());
    std::map<tessaril_types::AccountAddress, AllocEntry> alloc;
    std::size_t contracts = 0;
    for (const auto& e : *accounts) {
        if (e.key.size() != 20) continue;
        const std::string_view text(reinterpret_cast<const char*>(e.value.data()), e.value.size());
        auto account = tessaril_types::from_json<tessaril_types::Account>(text);
        // A row that does not decode ends the export, so no genesis is written with an account
        // left out for that reason.
        if (!account) return Err{Error(account.error().to_string()).context("decoding account")};
        tessaril_types::AccountAddress a;
        std::copy(e.key.begin(), e.key.end(), a.bytes.begin());
        AllocEntry entry{account->balance, account->nonce, {}, {}};
        if (account->code_hash.bytes != empty_code) {
            ++contracts;
            auto code = db.get("code", account->code_hash.bytes);
            if (!code) return Error::from(code.error());
            if (*code) entry.code = std::move(**code);
        }
        // Moves the slots rather than copying them. This is why the storage scan has to come
        // before the accounts.
        if (auto it = slots.find(a); it != slots.end()) entry.storage = std::move(it->second);
        alloc.emplace(a, std::move(entry));
    }

    // 7-9: validators, the base genesis and the stakes.
    auto stakes = st.state.all_stakes();
    if (!stakes) return Error::from(stakes.error());
    std::vector<std::pair<tessaril_types::AccountAddress, Uint256>> validators;
    for (const auto& [address, info] : *stakes)
        if (info.staked != Uint256{} && !info.jailed) validators.emplace_back(address, info.staked);
    chain_parts::GenesisConfig base = chain_parts::default_genesis();
    // The defaults serve only when there is no genesis file. A file that exists but cannot be read
    // or parsed is an error, so the export does not quietly take on the default chain_id.
    if (detail::has_metadata(genesis_path)) {
        auto text = detail::read_text_file(genesis_path);
        if (!text) return Error::from(text.error());
        auto parsed = chain_parts::GenesisConfig::from_json(*text);
        if (!parsed) return Error(parsed.error().to_string());
        base = std::move(*parsed);
    }
    auto stakes_again = st.state.all_stakes();
    if (!stakes_again) return Error::from(stakes_again.error());

    // 10-11: render and write.
    std::string compact;
    json::Writer w(compact);
    w.begin_object();
    w.key("chain_id");
    w.u64(base.chain_id);
    w.key("timestamp");
    w.u64(base.timestamp);
    w.key("alloc");
    w.begin_object();
    // alloc is ordered by address, so the order of accounts does not depend on how the database
    // returned them.
    for (const auto& [address, entry] : alloc) {
        w.key(hex_bytes(address.bytes));
        w.begin_object();
        w.key("balance");
        write_value(w, entry.balance);
        w.key("nonce");
        w.u64(entry.nonce);
        w.key("code");
        w.string(hex_bytes(entry.code));
        w.key("storage");
        w.begin_object();
        for (const auto& [slot, value] : entry.storage) {
            // write_value renders the slot as a JSON string with its quotes, but key() wants the
            // bare text. The slot is therefore rendered into a string of its own and the outer
            // quotes are cut: "0x5" is five characters with quotes, and substr(1, 3) leaves 0x5.
            std::string key;
            json::Writer kw(key);
            write_value(kw, slot);
            w.key(std::string_view(key).substr(1, key.size() - 2));
            write_value(w, value);
        }
        w.end_object();
        w.end_object();
    }
    w.end_object();
    w.key("validators");
    w.begin_array();
    for (const auto& [address, stake] : validators) {
        w.begin_object();
        w.key("address");
        w.string(hex_bytes(address.bytes));
        w.key("stake");
        write_value(w, stake);
        w.end_object();
    }
    w.end_array();
    w.key("stakes");
    w.begin_object();
    // Lists the stake records without the filter used for validators, so zero and jailed stakes
    // are kept too.
    for (const auto& [address, info] : *stakes_again) {
        w.key(hex_bytes(address.bytes));
        tessaril_types::staking::write_value(w, info);
    }
    w.end_object();
    w.key("extra_data");
    w.string(hex_bytes(base.extra_data.bytes));
    // The section is copied from the base genesis and left out entirely when that has none; its
    // validators are not the ones computed from the stakes above.
    if (base.bft) {
        w.key("bft");
        w.begin_object();
        w.key("activation_height");
        w.u64(base.bft->activation_height);
        w.key("validators");
        w.begin_array();
        for (const auto& v : base.bft->validators) {
            w.begin_object();
            w.key("pubkey");
            w.string(hex_bytes(v.pubkey.bytes));
            w.key("power");
            w.u64(v.power);
            w.key("staker");
            w.string(hex_bytes(v.staker.bytes));
            w.end_object();
        }
        w.end_array();
        w.key("staking");
        tessaril_types::staking::write_value(w, base.bft->staking);
        w.end_object();
    }
    w.key("emission_start");
    // Without a start of its own, emission begins at the genesis timestamp: a base with timestamp
    // 1000 and no emission_start writes 1000.
    w.u64(base.emission_start.value_or(base.timestamp));
    w.end_object();
    if (auto r = tessaril::fs::replace_file_atomically(out, pretty(compact)); !r) return Error::from(r.error());

    // 12: the summary.
    const std::string line = "snapshot-genesis: " + std::to_string(alloc.size()) + " hesap (" +
                             std::to_string(contracts) + " kontrat), " + std::to_string(validators.size()) +
                             " validator, chain_id " + std::to_string(base.chain_id) + " @ head " +
                             std::to_string(*head) + " -> " + detail::display_path(out) + "\n";
    if (out_lines != nullptr) {
        *out_lines += line;
    } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return {};
}

}  // namespace tessaril_node::snapshot
