#include <cstdio>

#include <gtest/gtest.h>

#include "node.hpp"

namespace {

using namespace qor_rarodadezuva_core_consensus;
using namespace qor_rarodadezuva_core_consensus::testing;

void print(const std::vector<std::string>& v) {
    for (const auto& s : v) std::printf("  \"%s\",\n", s.c_str());
}

TEST(Explore, Basic) {
    Node n;
    print(n.start(1));
    print(n.logs());
    n.capture->clear();
    print(n.run(CInput::propose(LocallyProposedValue<Ctx>{1, Round::some(0), value(7)})));
    print(n.logs());
    n.capture->clear();
    for (std::uint32_t v : {1u, 3u}) print(n.run(CInput::vote(prevote(1, 0, 7, v))));
    for (std::uint32_t v : {1u, 3u}) print(n.run(CInput::vote(precommit(1, 0, 7, v))));
    print(n.logs());
}

}  // namespace
