/*
 * Runs one command of the command line and turns its outcome into an exit status. run_main starts
 * logging, parses the arguments, and then either prints what the parser wants shown and returns
 * the parser's status, or gives the parsed command to dispatch, which picks the function by the
 * command's type. Failures come back as values, not exceptions: their text goes to stderr and the
 * status is 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "tessaril/log.hpp"
#include "tessaril/node/commands.hpp"

namespace tessaril_node {
namespace {

void write(std::FILE* stream, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

tessaril::Result<void, tessaril::Error> dispatch(cli::Commands command) {
    return std::visit(
        [](auto&& c) -> tessaril::Result<void, tessaril::Error> {
            using T = std::decay_t<decltype(c)>;
            // An alternative added to cli::Commands needs its own branch here: without one the
            // lambda would run off its end without returning a value.
            if constexpr (std::is_same_v<T, cli::Init>) return cmd_init(c.config);
            if constexpr (std::is_same_v<T, cli::Run>) return cmd_run(c.config);
            if constexpr (std::is_same_v<T, cli::Address>) return cmd_address(c.config);
            if constexpr (std::is_same_v<T, cli::ConsensusKey>) return cmd_consensus_key(c.config);
            if constexpr (std::is_same_v<T, cli::Snapshot>) return cmd_snapshot(c.config, c.out);
            if constexpr (std::is_same_v<T, cli::StateSync>)
                return cmd_state_sync(c.config, c.file, c.trusted_hash, c.allow_untrusted);
            if constexpr (std::is_same_v<T, cli::ExportGenesis>) return cmd_export_genesis(c.config, c.out);
        },
        std::move(command));
}

int run_main(int argc, const char* const* argv) {
    // Logging comes first so that even the parser's path runs with it.
    if (auto r = tessaril::log::init(); !r) {
        write(stderr, "Error: " + r.error().message() + "\n");
        return 1;
    }
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program's name.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    auto parsed = cli::parse(args);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        write(stdout, exit->out);
        write(stderr, exit->err);
        return exit->status;
    }
    auto result = dispatch(std::move(std::get<cli::Cli>(parsed).command));
    // Pushes out what the command printed before any error text follows on stderr.
    std::fflush(stdout);
    if (!result) {
        write(stderr, result.error().exit_message());
        return 1;
    }
    return 0;
}

}  // namespace tessaril_node
