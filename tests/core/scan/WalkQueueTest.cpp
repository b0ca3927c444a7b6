// The walk's job queue: jobs leave in the order they came, paths intact, across every growth
// of its storage (also while its front has moved on), in the free queue and in the lanes of
// spinning disks alike, and the walk is over once nothing is pending.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/scan/WalkQueue.h"

namespace {

// A job whose path tells its number, long enough to live on the heap.
svl::WalkJob job(uint32_t id, bool rotational = false, uint64_t mount = 0) {
    svl::WalkJob j;
    j.nodeId = id;
    j.path = std::string(1500, 'p') + std::to_string(id);
    j.mount = mount;
    j.tuning.rotational = rotational;
    return j;
}

}  // namespace

TEST(WalkQueue, JobsLeaveInTheOrderTheyCameAcrossGrowth) {
    svl::WalkQueue queue;
    queue.push(job(0));
    uint32_t made = 1;
    std::vector<uint32_t> taken;
    svl::WalkJob j;
    svl::JobTicket ticket;
    // Each job taken brings 1 to 9 new ones: the storage grows several times with its front
    // somewhere in the middle.
    for (int round = 0; round < 60 && queue.take(j, ticket); ++round) {
        taken.push_back(ticket.nodeId);
        EXPECT_EQ(j.path, job(ticket.nodeId).path);
        std::vector<svl::WalkJob> newJobs;
        for (int k = 0; k <= round % 9; ++k)
            newJobs.push_back(job(made++));
        queue.finish(newJobs, ticket);
        EXPECT_TRUE(newJobs.empty());
    }
    while (queue.take(j, ticket)) {
        taken.push_back(ticket.nodeId);
        EXPECT_EQ(j.path, job(ticket.nodeId).path);
        std::vector<svl::WalkJob> none;
        queue.finish(none, ticket);
    }
    ASSERT_EQ(taken.size(), made);
    for (uint32_t i = 0; i < made; ++i)
        ASSERT_EQ(taken[i], i);
    EXPECT_FALSE(queue.pending());
}

TEST(WalkQueue, LanesKeepEachDisksOrderAndFreeJobsGoFirst) {
    svl::WalkQueue queue;
    // Queued before lanes are on: they move into their lanes.
    queue.push(job(0, true, 1));
    queue.push(job(1, false));
    queue.useLanes();
    // Seven disks (the list of lanes grows) with many jobs each (so do their rings).
    uint32_t made = 2;
    std::map<uint64_t, std::vector<uint32_t>> queued{{1, {0}}};
    std::vector<svl::WalkJob> batch;
    for (int k = 0; k < 300; ++k) {
        const uint64_t mount = 1 + uint64_t(k % 7);
        queued[mount].push_back(made);
        batch.push_back(job(made++, true, mount));
    }
    batch.push_back(job(made++, false));
    svl::WalkJob j;
    svl::JobTicket ticket;
    ASSERT_TRUE(queue.take(j, ticket));
    EXPECT_EQ(ticket.nodeId, 1u);
    queue.finish(batch, ticket);
    ASSERT_TRUE(queue.take(j, ticket));
    EXPECT_EQ(ticket.nodeId, made - 1);  // the free job first
    EXPECT_FALSE(ticket.laned);
    std::vector<svl::WalkJob> none;
    queue.finish(none, ticket);

    std::map<uint64_t, std::vector<uint32_t>> seen;
    while (queue.take(j, ticket)) {
        EXPECT_TRUE(ticket.laned);
        EXPECT_EQ(j.path, job(ticket.nodeId).path);
        seen[ticket.lane].push_back(ticket.nodeId);
        queue.finish(none, ticket);
    }
    EXPECT_EQ(seen, queued);
    EXPECT_FALSE(queue.pending());
}
