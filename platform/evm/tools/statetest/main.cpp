// tessaril-statetest: runs Ethereum state tests for the Cancun rules.
//
//   tessaril-statetest [--fork NAME] [--dispatch switch|goto] PATH...
//
// PATH is a state-test JSON file or a folder searched recursively. Prints one
// line per failed case, the counts of cases run, passed, failed and skipped
// (with the reason of each skip), and a closing "N passed, N failed" line; the
// exit status is 1 when any case failed or a folder held no case, 2 on a usage
// error.

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "statetest.hpp"

namespace {

int run(int argc, char** argv) {
    namespace st = tessaril::evm::statetest;
    st::Options options;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fork" && i + 1 < argc) {
            options.fork = argv[++i];
        } else if (arg == "--dispatch" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v == "switch") {
                options.dispatch = tessaril::evm::Dispatch::Switch;
            } else if (v == "goto") {
                options.dispatch = tessaril::evm::Dispatch::ComputedGoto;
            } else {
                std::fprintf(stderr, "unknown dispatch: %s (switch or goto)\n", v.c_str());
                return 2;
            }
        } else if (arg == "-h" || arg == "--help") {
            std::printf("usage: tessaril-statetest [--fork NAME] [--dispatch switch|goto] PATH...\n");
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "unknown option: %s\n", arg.c_str());
            return 2;
        } else {
            paths.push_back(arg);
        }
    }
    if (paths.empty()) {
        std::fprintf(stderr, "usage: tessaril-statetest [--fork NAME] [--dispatch switch|goto] PATH...\n");
        return 2;
    }
    st::Report total;
    for (const auto& p : paths) total.merge(st::run_path(p, options));
    for (const auto& line : total.failures) std::printf("%s\n", line.c_str());
    std::size_t skipped = 0;
    for (const auto& [reason, n] : total.skipped) skipped += n;
    std::printf("%zu files, %zu cases: ran %zu, passed %zu, failed %zu, skipped %zu\n", total.files,
                total.passed + total.failed, total.passed + total.failed, total.passed, total.failed, skipped);
    for (const auto& [reason, n] : total.skipped) std::printf("  skipped %zu: %s\n", n, reason.c_str());
    std::printf("%zu passed, %zu failed\n", total.passed, total.failed);
    return total.failed == 0 ? 0 : 1;
}

struct Args {
    int argc;
    char** argv;
    int status;
};

}  // namespace

// Nested calls recurse up to 1024 frames deep, more than the default thread
// stack holds in a sanitizer build; the work runs on a thread with room for it.
int main(int argc, char** argv) {
    Args args{argc, argv, 2};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{512} << 20);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* a = static_cast<Args*>(p);
        a->status = run(a->argc, a->argv);
        return nullptr;
    };
    if (pthread_create(&thread, &attr, body, &args) != 0) return run(argc, argv);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return args.status;
}
