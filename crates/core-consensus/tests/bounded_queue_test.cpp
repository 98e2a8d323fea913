/*
 * Checks which values a bounded queue keeps once its index, per-index or byte limit is reached,
 * and the exact log text it writes. The tests capture the log before pushing, then compare return
 * values, counts and captured lines, so a change of wording or field order fails them too.
 */
#include "tessaril/core_consensus/util/bounded_queue.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaril/log.hpp"

namespace {

using qor_rarodadezuva_core_consensus::util::BoundedQueue;
using qor_rarodadezuva_core_consensus::util::ByteBudget;
namespace log = tessaril::log;

// The guard is built from sub, so sub must stay declared first: members are initialised in
// declaration order.
struct Captured {
    std::shared_ptr<log::CaptureSubscriber> sub = std::make_shared<log::CaptureSubscriber>();
    log::ScopedSubscriber guard{sub};
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : sub->records()) {
            std::string l = std::string(log::level_name(r.level)) + " " + r.message;
            for (const auto& f : r.fields) l += " " + f.key + "=" + f.value;
            out.push_back(l);
        }
        return out;
    }
};

TEST(BoundedQueue, FullQueueKeepsLowestIndexes) {
    Captured cap;
    BoundedQueue<int, std::string> q(2, 10);
    EXPECT_TRUE(q.push(5, "a"));
    EXPECT_TRUE(q.push(9, "b"));
    EXPECT_TRUE(q.push(9, "c"));
    // Capacity counts distinct indexes, so the second 9 fitted beside the first. Index 7 is below
    // 9, so both values of 9 go, leaving one value each at 5 and 7.
    EXPECT_TRUE(q.push(7, "d"));
    EXPECT_FALSE(q.contains(9));
    EXPECT_FALSE(q.push(12, "e"));
    EXPECT_EQ(q.len(), 2u);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               "DEBUG Bounded queue is full, evicting highest index index=7 evicted_index=9 capacity=2 len=2",
                               "DEBUG Bounded queue is full, rejecting value index=12 capacity=2 len=2",
                           }));
}

TEST(BoundedQueue, CapsAndShift) {
    Captured cap;
    BoundedQueue<int, int> zero(0, 5);
    EXPECT_FALSE(zero.push(1, 1));
    BoundedQueue<int, int> per(3, 1);
    EXPECT_TRUE(per.push(4, 1));
    EXPECT_FALSE(per.push(4, 2));
    BoundedQueue<int, int> q(5, 5);
    // Values record the size before their push: 80, 101, 102, 113.
    for (int h : {8, 10, 10, 11}) q.push(h, h * 10 + static_cast<int>(q.size()));
    // Drops the lines logged by the pushes, so the shift's line is compared alone.
    cap.sub->clear();
    auto taken = q.shift_and_take(10);
    EXPECT_EQ(taken, (std::vector<int>{101, 102}));
    EXPECT_EQ(q.len(), 1u);
    EXPECT_TRUE(q.contains(11));
    // The line is counted before index 10 is taken: 8 is removed, 10 and 11 remain, while len()
    // afterwards is 1.
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"TRACE Shifted bounded queue min_index=10 removed=1 remaining=2"}));
    EXPECT_TRUE(q.shift_and_take(11).size() == 1 && q.len() == 0);
}

TEST(BoundedQueue, ByteBudgetEvictsAboveOrRefuses) {
    Captured cap;
    // A value's bytes are its own number.
    BoundedQueue<int, std::size_t> q(100, 500, ByteBudget<std::size_t>{100, [](const std::size_t& v) { return v; }});
    EXPECT_FALSE(q.push(1, 101));  // above the whole budget
    EXPECT_TRUE(q.push(5, 40));
    EXPECT_TRUE(q.push(9, 40));
    EXPECT_TRUE(q.push(9, 0));     // votes cost nothing
    // Held are 40 + 40 + 0 = 80, and 50 more would make 130. Dropping 9 frees 40, so 90 are held.
    EXPECT_TRUE(q.push(3, 50));    // evicts 9, the highest above 3
    EXPECT_FALSE(q.contains(9));
    EXPECT_FALSE(q.push(7, 20));   // only 5 and 3 are held, neither above 7
    EXPECT_FALSE(q.push(4, 60));   // nothing above 4 but 5 (40): not enough; nothing evicted
    EXPECT_TRUE(q.contains(5));
    EXPECT_EQ(q.held_bytes(), 90u);
    EXPECT_EQ(q.size(), 2u);
    // Index 3 is dropped with its 50 bytes and index 5 handed out with its 40, so both leave the
    // count.
    auto taken = q.shift_and_take(5);
    EXPECT_EQ(q.held_bytes(), 0u);
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{
                  "DEBUG Bounded queue byte budget reached, rejecting value index=1 bytes=101 held_bytes=0 byte_budget=100",
                  "DEBUG Bounded queue byte budget reached, evicting highest index index=3 evicted_index=9 held_bytes=80 byte_budget=100",
                  "DEBUG Bounded queue byte budget reached, rejecting value index=7 bytes=20 held_bytes=90 byte_budget=100",
                  "DEBUG Bounded queue byte budget reached, rejecting value index=4 bytes=60 held_bytes=90 byte_budget=100",
                  "TRACE Shifted bounded queue min_index=5 removed=1 remaining=1",
              }));
}

}  // namespace
