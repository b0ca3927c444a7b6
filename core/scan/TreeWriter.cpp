/*
 * Turns one read folder into tree records and follow-up jobs. Name space and then record slots are
 * claimed from the tree, the names are copied in one block, and each kept entry becomes a child
 * record of the job's node. Each entry to enter becomes a WalkJob with an equal share of the
 * folder's weight and a path built in a reused buffer; a mount root also gets its own mount and
 * tuning. Errors, and the weight of a folder with no new jobs, go to the walk's counters and
 * progress.
 */
#include "core/scan/TreeWriter.h"

#include <cstring>
#include <utility>

#include "core/scan/FolderWalker.h"
#include "core/scan/PathJoin.h"
#include "core/scan/SparePaths.h"

namespace svl {

void writeFolder(Shared& walk, const WalkJob& job, const FolderListing& listing, const FolderCounts& counts,
                 std::vector<std::string>& bindSources, const std::vector<EnteredMount>& mounts,
                 const std::shared_ptr<FolderAnchor>& below, std::vector<WalkJob>& newJobs) {
    ScanTree& tree = *walk.tree;
    const auto& entries = listing.entries;
    const size_t kept = entries.size();
    if (kept > 0) {
        // Names first, then records, then the records are written at once: a failing claim never
        // leaves claimed records unwritten below the point where claims started failing.
        char* pool = tree.allocateNames(listing.names.size());
        const uint32_t first = tree.allocateNodes(uint32_t(kept));
        std::memcpy(pool, listing.names.data(), listing.names.size());
        for (size_t j = 0; j < kept; ++j) {
            const WalkEntry& e = entries[j];
            // Every child record points back at job.nodeId, and its name pointer goes into the
            // copied pool, not into the listing.
            tree.node(first + uint32_t(j)) =
                ScanNode{pool + e.nameOffset, e.size, e.allocated, e.modified, job.nodeId, 0, 0, 0, 0, e.nameLength,
                         e.flags};
        }
        ScanNode& folder = tree.node(job.nodeId);
        folder.firstChild = first;
        folder.childCount = uint32_t(kept);

        size_t descend = 0;
        for (size_t j = 0; j < kept; ++j) {
            const WalkEntry& e = entries[j];
            // bindIndex indexes `bindSources`; each source is moved out, so the vector is left
            // holding emptied strings.
            if (e.bindIndex >= 0)
                walk.storeBindSource(first + uint32_t(j), std::move(bindSources[size_t(e.bindIndex)]));
            descend += e.descend != 0;
        }
        if (descend > 0) {
            newJobs.reserve(descend);
            // Example: a job of weight 0.5 with 4 folders to enter gives each sub-job 0.125; only
            // folders without new jobs add their weight to progress, so the shares add up to the
            // root job's weight.
            const double share = job.weight / double(descend);
            for (size_t j = 0; j < kept; ++j) {
                const WalkEntry& e = entries[j];
                if (!e.descend)
                    continue;
                WalkJob sub;
                sub.nodeId = first + uint32_t(j);
                const size_t nameLength = std::strlen(pool + e.nameOffset);
                // Below a folder held open just now, the name alone.
                const bool heldHere = below && below != job.anchor;
                // The reservation covers the parent path, a slash and the name, or only the name
                // when the path is relative to `below`.
                sub.path = sparepaths::take((heldHere ? 0 : job.path.size() + 1) + nameLength);
                if (heldHere)
                    sub.path.assign(pool + e.nameOffset, nameLength);
                else
                    joinPath(sub.path, job.path, pool + e.nameOffset, nameLength);
                sub.weight = share;
                sub.device = job.device;
                sub.id = e.id;
                // Nested subvolumes and mount points below the root are not held by the index:
                // their folders are walked on the live file system.
                const RawWalkContext* ctx = job.context;
                sub.context = ctx && ctx->readLive(e.id, sub.path) ? nullptr : job.context;
                sub.anchor = below;
                sub.mount = job.mount;
                sub.tuning = job.tuning;
                sub.tuned = true;
                // A descend value of 2 marks a mount root: the EnteredMount with the same name
                // offset gives the sub-job its own mount device and tuning, and a confirmed one is
                // recorded in the tree.
                if (e.descend == 2) {
                    for (const EnteredMount& m : mounts) {
                        if (m.nameOffset != e.nameOffset)
                            continue;
                        sub.mount = m.identity.device;
                        sub.tuning = walk.tunings().of(sub.mount, job.tuning);
                        if (m.known)
                            walk.storeEnteredMount(sub.nodeId, m.identity);
                    }
                }
                newJobs.push_back(std::move(sub));
            }
        }
    }

    if (counts.errors)
        walk.errors.fetch_add(counts.errors);
    if (ScanProgress* p = walk.progress) {
        if (counts.errors)
            p->errorCount.fetch_add(counts.errors);
        // A folder with sub-jobs leaves its weight to them; one without finishes its share here.
        if (newJobs.empty())
            p->addFraction(job.weight);
    }
}

}  // namespace svl
