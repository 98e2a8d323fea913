// Periodic snapshots of a live chain: checkpoint, export, latest.json, pruning,
// and the run command's loop around them.
#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "fs.hpp"
#include "tessaril/hex.hpp"
#include "tessaril/json/read.hpp"
#include "tessaril/json/writer.hpp"
#include "tessaril/log.hpp"
#include "tessaril/node/commands.hpp"
#include "tessaril/node/snapshot.hpp"
#include "text.hpp"

namespace tessaril_node::snapshot {

namespace json = tessaril::json;
namespace sfs = std::filesystem;
namespace runtime = tessaril::runtime;
using tessaril::Err;

namespace {

const char* const CHECKPOINT_DIR = ".checkpoint";
// Written after each successful export and read back once when the periodic loop starts, so the
// schedule survives a restart.
const char* const LATEST = "latest.json";

// Whatever cannot be removed stays and is tried again next time.
void remove_quietly(const sfs::path& p) {
    std::error_code ec;
    sfs::remove_all(p, ec);
}

Error io(const std::error_code& ec) { return Error::from(tessaril::fs::os_error(ec.value())); }

// Leftovers of interrupted attempts: their names change with the height, so
// without this each failed attempt would keep its part.
void remove_stale_parts(const sfs::path& dir) {
    std::error_code ec;
    for (auto it = sfs::directory_iterator(dir, ec); !ec && it != sfs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only unfinished names match. A completed "tessaril-1200.snap" does not end in
        // ".snap.part" and is left for the pruning step.
        if (name.ends_with(".snap.part") || name == "latest.json.part") remove_quietly(it->path());
    }
}

// The message and every cause, joined by ": ".
std::string chain_text(const Error& e) {
    std::string text = e.message();
    for (const auto& cause : e.causes()) text += ": " + cause;
    return text;
}

}  // namespace

// Takes the digits after the last dash of the stem: "tessaril-1200.snap" gives 1200, and a name
// without a dash is parsed whole. Anything unreadable or too large for 64 bits gives 0, so such a
// file sorts as the oldest and is pruned first.
std::uint64_t height_key(const sfs::path& path) {
    const sfs::path stem = path.filename().stem();
    const std::string s = stem.string();
    if (!detail::is_utf8(s)) return 0;
    const auto dash = s.rfind('-');
    std::string_view part = dash == std::string::npos ? std::string_view(s) : std::string_view(s).substr(dash + 1);
    // from_chars does not accept a leading plus, so one is dropped here.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars stops at the first non-digit without an error, so "12a" is rejected only by the
    // check on the end pointer.
    if (ec != std::errc() || end != part.data() + part.size()) return 0;
    return n;
}

std::string latest_json(const Header& header, std::uint64_t bytes, std::string_view file) {
    std::string name;
    // The file name is the one free-form value, so it goes through the writer for quoting and
    // escaping; the rest are hex or decimal.
    json::Writer(name).string(file);
    return "{\n  \"block_hash\": \"" + tessaril::hex::encode_prefixed(header.block_hash.bytes) +
           "\",\n  \"bytes\": " + std::to_string(bytes) + ",\n  \"created_unix\": " +
           std::to_string(header.created_unix) + ",\n  \"file\": " + name + ",\n  \"height\": " +
           std::to_string(header.height) + ",\n  \"state_root\": \"" +
           tessaril::hex::encode_prefixed(header.state_root.bytes) + "\"\n}";
}

// Returns 0 for malformed text or a missing height, which the periodic loop treats as no earlier
// snapshot.
std::uint64_t latest_height(std::string_view text) {
    json::Reader r(text);
    std::optional<std::uint64_t> height;
    if (!r.begin_object()) return 0;
    for (;;) {
        auto more = r.has_next_key();
        if (!more) return 0;
        if (!*more) break;
        auto key = r.read_key();
        if (!key) return 0;
        const bool is_height = *key == "height";
        if (!r.read_colon()) return 0;
        if (is_height) {
            auto n = json::read_u64(r);
            if (!n) return 0;
            height = *n;
        } else if (!r.skip_value()) {
            return 0;
        }
    }
    if (!r.end_object() || !r.finish()) return 0;
    return height.value_or(0);
}

// Each step runs only if the one before succeeded: a failed checkpoint or export leaves
// latest.json and the older snapshots as they were.
Result<Header, Error> make_periodic(const tessaril_consensus::chain::Chain& chain, const sfs::path& dir,
                                    std::uint64_t keep, const StopFlag* stop) {
    std::error_code ec;
    if (auto r = detail::create_dir_all(dir); !r) return Error::from(r.error());
    const sfs::path checkpoint = dir / CHECKPOINT_DIR;
    // symlink_status does not follow links, so a dangling link is also found and removed. Unlike
    // the quiet removals, a failure here is returned, because the checkpoint needs this path free.
    if (sfs::symlink_status(checkpoint, ec).type() != sfs::file_type::not_found) {
        sfs::remove_all(checkpoint, ec);
        if (ec) return io(ec);
    }
    remove_stale_parts(dir);
    auto height = chain.checkpoint(checkpoint);
    if (!height) {
        remove_quietly(checkpoint);
        return Error("checkpoint: " + height.error().message());
    }
    const std::string file = "tessaril-" + std::to_string(*height) + ".snap";
    const sfs::path out = dir / file;
    auto header = export_(checkpoint, out, stop);
    // Done before the result is examined, so the checkpoint goes away whether the export worked or
    // not.
    remove_quietly(checkpoint);
    if (!header) return std::move(header).error();

    const auto size = sfs::file_size(out, ec);
    if (ec) return io(ec);
    // Comes after the export so that latest.json names a finished file, and before pruning so that
    // a failure here deletes nothing.
    if (auto r = tessaril::fs::replace_file_atomically(dir / LATEST, latest_json(*header, size, detail::utf8_lossy(file)));
        !r)
        return Error::from(r.error());

    std::vector<sfs::path> snaps;
    auto it = sfs::directory_iterator(dir, ec);
    if (ec) return io(ec);
    for (; it != sfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".snap") snaps.push_back(it->path());
    }
    // Directory order is unspecified. Sorting by path first gives files with equal keys a fixed
    // order, which the stable sort by height then keeps.
    std::sort(snaps.begin(), snaps.end());
    std::stable_sort(snaps.begin(), snaps.end(),
                     [](const sfs::path& a, const sfs::path& b) { return height_key(a) < height_key(b); });
    // A keep of 0 counts as 1, so pruning never empties the directory.
    const std::size_t limit = keep == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(keep, SIZE_MAX));
    // Deletes from the lowest height up. With five files and a limit of 3, i = 0 and i = 1 are
    // removed and the loop stops at 5 - 2 = 3. A file that cannot be removed is met again on the
    // next run.
    for (std::size_t i = 0; snaps.size() - i > limit; ++i) {
        std::error_code ignored;
        sfs::remove(snaps[i], ignored);
    }
    return std::move(*header);
}

runtime::Task<void> periodic_task(runtime::Handle handle, PeriodicDeps deps, sfs::path dir, std::uint64_t interval) {
    std::uint64_t last = 0;
    if (auto text = detail::read_text_file(dir / LATEST)) last = latest_height(*text);
    for (;;) {
        co_await deps.sleep(PERIODIC_CHECK);
        auto head = deps.head_number();
        if (!head) continue;
        // With last at 1000 and an interval of 500, head 1499 waits and head 1500 starts a
        // snapshot.
        if (*head < last + interval) continue;  // the sum wraps at 2^64
        // Set when this task is cancelled (its frame unwinds) while the job
        // runs: the job then stops between records, so the runtime's
        // shutdown, which waits for it, ends promptly.
        auto stop = std::make_shared<StopFlag>(false);
        struct StopOnExit {
            std::shared_ptr<StopFlag> flag;
            ~StopOnExit() { flag->store(true, std::memory_order_relaxed); }
        } on_exit{stop};
        // Captures copies, not references into the coroutine frame, which may be gone while the
        // job still runs.
        auto job = handle.spawn_blocking([make = deps.make, stop]() { return make(stop.get()); });
        auto outcome = co_await job.join();
        if (!outcome) {
            // Moving last forward on failure delays the retry by a full interval instead of
            // repeating it at every check.
            last = *head;
            TESSARIL_WARN(LOG_TARGET, "state snapshot task failed: {}", outcome.error().message());
        } else if (!*outcome) {
            last = *head;
            TESSARIL_WARN(LOG_TARGET, "state snapshot failed: {}", chain_text(outcome->error()));
        } else {
            // Uses the height actually exported, which can differ from the head polled before the
            // job started.
            last = (*outcome)->height;
            TESSARIL_INFO(LOG_TARGET, "state snapshot written", tessaril::log::kv("height", last));
        }
    }
}

}  // namespace tessaril_node::snapshot
