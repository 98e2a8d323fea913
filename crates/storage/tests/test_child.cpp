// Child process of the storage tests. Modes:
//   hold <dir>         open the database, print "ready", keep it open until stdin closes
//   commit-loop <dir>  print "open" once the database is open, then commit staged
//                      batches forever, printing each commit number once
//                      commit_staged has returned
// The commit contents are a pure function of the commit number (commit_layout.hpp),
// so the parent can check every acknowledged commit after killing this process;
// each commit also carries block n with the roots of the state it leaves
// (chain_commit.hpp).

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "chain_commit.hpp"
#include "commit_layout.hpp"
#include "tessaril/storage/database.hpp"

using tessaril_storage::db::Database;

namespace {

void write_line(const std::string& line) {
    const std::string out = line + "\n";
    // One small write to a pipe is atomic, so the parent never reads half a number.
    if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(3);
}

int fail(const tessaril_storage::db::StorageError& error) {
    std::fprintf(stderr, "test child: %s\n", error.message().c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s hold|commit-loop <dir>\n", argv[0]);
        return 64;
    }
    const std::string_view mode = argv[1];
    auto opened = Database::open(argv[2]);
    if (!opened) return fail(opened.error());
    const Database db = *opened;

    if (mode == "hold") {
        write_line("ready");
        char buffer[64];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        return 0;
    }
    if (mode != "commit-loop") return 64;

    write_line("open");
    auto last = tessaril_storage::testing::committed_counter(db);
    if (!last) return fail(last.error());
    for (std::uint64_t n = *last + 1;; ++n) {
        const Database stage = db.staged_handle();
        for (const auto& op : tessaril_storage::testing::commit_ops(n)) {
            if (auto r = stage.put(op.cf, op.key, op.value); !r) return fail(r.error());
        }
        if (auto r = tessaril_storage::testing::stage_chain_commit(stage, n); !r) return fail(r.error());
        if (auto r = stage.commit_staged(); !r) return fail(r.error());
        write_line(std::to_string(n));
    }
}
