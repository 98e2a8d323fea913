// Runs one genesis initialization for the crash test, which kills this
// process at a random moment: argv[1] the database directory, argv[2] the
// genesis file. Exits 0 after "initialized", 2 on any failure.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tessaril/consensus/genesis.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[2]);
    std::stringstream text;
    text << in.rdbuf();
    auto genesis = tessaril_consensus::genesis::GenesisConfig::from_json(text.str());
    if (!genesis) return 2;
    auto db = tessaril_storage::db::Database::open(argv[1]);
    if (!db) return 2;
    const tessaril_storage::state::StateDb state(*db);
    const tessaril_storage::blockstore::BlockStore blocks(*db);
    std::puts("opened");
    std::fflush(stdout);
    auto block = genesis->initialize(state, blocks);
    if (!block) return 2;
    std::puts("initialized");
    return 0;
}
