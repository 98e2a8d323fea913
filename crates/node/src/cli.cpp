#include "tessaril/node/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

namespace tessaril_node::cli {
namespace {

constexpr const char* RUN_WITH_HELP = "Run with --help for more information.\n";

// The subcommands in their order, with their about texts.
constexpr std::pair<const char*, const char*> SUBCOMMANDS[] = {
    {"init", "Initialize the data dir and genesis state"},
    {"run", "Run the node"},
    {"address", "Print this node's validator address"},
    {"consensus-key",
     "Print this node's BFT consensus key (Ed25519 pubkey + Orbentine address), creating it if absent. The pubkey "
     "is what a staker registers in its stake transaction"},
    {"snapshot", "Write a state snapshot of a stopped node's database (or a copy of one) to a file"},
    {"state-sync",
     "Start a fresh node from a state snapshot (made with `snapshot` or downloaded), instead of replaying the chain "
     "from genesis. The data dir's db must be empty"},
    {"export-genesis", "Export the full current world state as a snapshot genesis (BFT migration)"},
};

// Holds the parser and the targets its options write into.
struct Grammar {
    CLI::App app{"Tessaril L1 node", "tessaril"};
    std::vector<CLI::App*> subs;

    std::string config[7];
    std::string snapshot_out;
    std::string file;
    std::string trusted_hash;
    bool allow_untrusted = false;
    std::string genesis_out = DEFAULT_GENESIS_OUT;

    Grammar() {
        app.set_version_flag("-V,--version", std::string("tessaril ") + VERSION, "Print version");
        app.set_help_flag("-h,--help", "Print help");
        app.require_subcommand(1);
        for (std::size_t i = 0; i < std::size(SUBCOMMANDS); ++i) {
            CLI::App* sub = app.add_subcommand(SUBCOMMANDS[i].first, SUBCOMMANDS[i].second);
            config[i] = DEFAULT_CONFIG;
            sub->add_option("--config", config[i])->type_name("<CONFIG>")->capture_default_str();
            subs.push_back(sub);
        }
        subs[4]->add_option("--out", snapshot_out)->type_name("<OUT>")->required();
        subs[5]->add_option("--file", file, "The snapshot file")->type_name("<FILE>")->required();
        subs[5]->add_option("--trusted-hash", trusted_hash,
                            "Hash of the snapshot's block from a source you trust (e.g. the explorer)")
            ->type_name("<TRUSTED_HASH>");
        subs[5]->add_flag("--allow-untrusted", allow_untrusted,
                          "Import without a trusted hash (trusts whoever gave you the file)");
        subs[6]->add_option("--out", genesis_out)->type_name("<OUT>")->capture_default_str();

        // Listed in the help; parse() answers it before the parser runs.
        app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    }

    Commands command() const {
        for (std::size_t i = 0; i < subs.size(); ++i) {
            if (!subs[i]->parsed()) continue;
            switch (i) {
                case 0: return Init{config[0]};
                case 1: return Run{config[1]};
                case 2: return Address{config[2]};
                case 3: return ConsensusKey{config[3]};
                case 4: return Snapshot{config[4], snapshot_out};
                case 5: {
                    StateSync s{config[5], file, std::nullopt, allow_untrusted};
                    if (subs[5]->count("--trusted-hash") > 0) s.trusted_hash = trusted_hash;
                    return s;
                }
                default: return ExportGenesis{config[6], genesis_out};
            }
        }
        return Init{};  // unreachable: exactly one subcommand is required
    }
};

}  // namespace

std::variant<Cli, Exit> parse(const std::vector<std::string>& args) {
    Grammar g;
    if (args.empty()) return Exit{2, "", g.app.help()};

    // A first word that names no subcommand gets its own message; the
    // parser alone would only say that a subcommand is required.
    const std::string& first = args.front();
    if (!first.starts_with('-') && first != "help" &&
        std::none_of(g.subs.begin(), g.subs.end(), [&](CLI::App* s) { return s->get_name() == first; }))
        return Exit{2, "", "error: unrecognized subcommand '" + first + "'\n" + RUN_WITH_HELP};

    // `help [COMMAND]`: the help of the program or of one subcommand. It is
    // answered here because the parser gives a subcommand of that name a
    // meaning of its own.
    if (first == "help") {
        if (args.size() == 1) return Exit{0, g.app.help(), ""};
        if (args.size() > 2) return Exit{2, "", "error: unexpected argument '" + args[2] + "'\n" + RUN_WITH_HELP};
        for (CLI::App* sub : g.subs)
            if (sub->get_name() == args[1]) return Exit{0, sub->help("tessaril"), ""};
        return Exit{2, "", "error: unrecognized subcommand '" + args[1] + "'\n" + RUN_WITH_HELP};
    }

    std::vector<const char*> argv{"tessaril"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        g.app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // Help of the innermost subcommand given.
        for (CLI::App* sub : g.subs)
            if (sub->parsed()) return Exit{0, sub->help("tessaril"), ""};
        return Exit{0, g.app.help(), ""};
    } catch (const CLI::CallForVersion& e) {
        return Exit{0, std::string(e.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        (void)g.app.exit(e, out, err);  // prints the parser's message; our statuses replace its codes
        return Exit{2, out.str(), err.str()};
    }

    return Cli{g.command()};
}

}  // namespace tessaril_node::cli
