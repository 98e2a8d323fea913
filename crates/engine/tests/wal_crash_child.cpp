// Drives the WAL actor until killed: random appends, flushes and resets to
// the next height, from a seed. After each acknowledged flush or reset it
// writes "A <height> <entries>" to standard output: from then on the file
// must hold at least those entries of that height (or a later height).
// Before each reset it writes "R <new height> 0".
//
//   wal_crash_child <path> <seed>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "samples.hpp"
#include "tessaril/engine/wal/wal.hpp"

namespace {

using namespace engine_test;
namespace ew = qor_rarodadezuva_engine::wal;
namespace rt = tessaril::runtime;
namespace actor = tessaril::actor;
using M = ew::Msg<Ctx>;

void report(std::uint64_t h, std::uint64_t n, const char* tag = "A") {
    const std::string line = std::string(tag) + " " + std::to_string(h) + " " + std::to_string(n) + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

rt::Task<int> drive(rt::Handle handle, std::string path, std::uint64_t seed) {
    auto spawned = co_await ew::spawn<Ctx>(handle, path, Codec{});
    if (!spawned) {
        std::fprintf(stderr, "spawn: %s\n", spawned.error().text.c_str());
        co_return 2;
    }
    auto ref = spawned->ref;
    std::mt19937_64 ops(seed);
    std::uint64_t h = 1;
    report(h, 0, "R");
    auto r = co_await actor::call<ew::ReplayReply<Ctx>>(ref, [&](auto p) { return M{M::StartedHeight{Height(h), std::move(p)}}; });
    if (!r || !*r) co_return 4;
    std::uint64_t n = 0;
    report(h, 0);
    for (;;) {
        const auto op = ops() % 10;
        if (op < 7) {
            const auto e = crash_entry(seed, h, n);
            auto a = co_await actor::call<ew::Reply>(ref, [&](auto p) { return M{M::Append{Height(h), e, std::move(p)}}; });
            if (!a || !*a) co_return 5;
            ++n;
        } else if (op < 9) {
            auto f = co_await actor::call<ew::Reply>(ref, [&](auto p) { return M{M::Flush{std::move(p)}}; });
            if (!f || !*f) co_return 6;
            report(h, n);
        } else {
            ++h;
            n = 0;
            report(h, 0, "R");  // from here the old height's entries may go
            auto s = co_await actor::call<ew::Reply>(ref, [&](auto p) { return M{M::Reset{Height(h), std::move(p)}}; });
            if (!s || !*s) co_return 7;
            report(h, 0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    rt::Runtime runtime(rt::RuntimeOptions{1, 2});
    auto out = runtime.block_on(drive(runtime.handle(), argv[1], std::strtoull(argv[2], nullptr, 10)));
    return out ? *out : 8;
}
