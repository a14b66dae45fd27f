/*
 * Turns the event catalogue into numbered counters and lookups. The catalogue macro is expanded
 * three times: into an index enum, into one exported Event constant per name, and into a table of
 * names and texts. Since every expansion walks the same list, an event's number, its constant and
 * its table row always agree. Counting goes through Counters objects: a global one over a static
 * array, and others that own a zeroed array of their own and may hold a parent. increment() adds
 * to whichever Counters the calling thread reports, and getName(), getDocumentation() and end()
 * read the table by event number.
 */
#include <Common/ProfileEvents.h>

#include <Common/CurrentThread.h>

/// The catalogue: M(name, description), in index order.
#define APPLY_FOR_EVENTS(M) \
    M(Query, "Number of queries started to be interpreted and maybe executed. Does not include queries that are failed to parse, that are rejected due to AST size limits; rejected due to quota limits or limits on number of simultaneously running queries. May include internal queries initiated by Quorvane itself. Does not count subqueries.") \
    M(SelectQuery, "Same as Query, but only for SELECT queries.") \
    M(InsertQuery, "Same as Query, but only for INSERT queries.") \
    M(FileOpen, "Number of files opened.") \
    M(Seek, "Number of times the 'lseek' function was called.") \
    M(ReadBufferFromFileDescriptorRead, "Number of reads (read/pread) from a file descriptor. Does not include sockets.") \
    M(ReadBufferFromFileDescriptorReadFailed, "Number of times the read (read/pread) from a file descriptor have failed.") \
    M(ReadBufferFromFileDescriptorReadBytes, "Number of bytes read from file descriptors. If the file is compressed, this will show compressed data size.") \
    M(WriteBufferFromFileDescriptorWrite, "Number of writes (write/pwrite) to a file descriptor. Does not include sockets.") \
    M(WriteBufferFromFileDescriptorWriteFailed, "Number of times the write (write/pwrite) to a file descriptor have failed.") \
    M(WriteBufferFromFileDescriptorWriteBytes, "Number of bytes written to file descriptors. If the file is compressed, this will show compressed data size.") \
    M(ReadBufferAIORead, "") \
    M(ReadBufferAIOReadBytes, "") \
    M(WriteBufferAIOWrite, "") \
    M(WriteBufferAIOWriteBytes, "") \
    M(ReadCompressedBytes, "") \
    M(CompressedReadBufferBlocks, "") \
    M(CompressedReadBufferBytes, "") \
    M(UncompressedCacheHits, "") \
    M(UncompressedCacheMisses, "") \
    M(UncompressedCacheWeightLost, "") \
    M(IOBufferAllocs, "") \
    M(IOBufferAllocBytes, "") \
    M(ArenaAllocChunks, "") \
    M(ArenaAllocBytes, "") \
    M(FunctionExecute, "") \
    M(TableFunctionExecute, "") \
    M(MarkCacheHits, "") \
    M(MarkCacheMisses, "") \
    M(CreatedReadBufferOrdinary, "") \
    M(CreatedReadBufferAIO, "") \
    M(CreatedWriteBufferOrdinary, "") \
    M(CreatedWriteBufferAIO, "") \
    M(DiskReadElapsedMicroseconds, "Total time spent waiting for read syscall. This include reads from page cache.") \
    M(DiskWriteElapsedMicroseconds, "Total time spent waiting for write syscall. This include writes to page cache.") \
    M(NetworkReceiveElapsedMicroseconds, "") \
    M(NetworkSendElapsedMicroseconds, "") \
    M(ThrottlerSleepMicroseconds, "Total time a query was sleeping to conform the 'max_network_bandwidth' setting.") \
    M(ReplicatedPartFetches, "Number of times a data part was downloaded from replica of a ReplicatedVizazIvaz table.") \
    M(ReplicatedPartFailedFetches, "") \
    M(ObsoleteReplicatedParts, "") \
    M(ReplicatedPartMerges, "") \
    M(ReplicatedPartFetchesOfMerged, "Number of times we prefer to download already merged part from replica of ReplicatedVizazIvaz table instead of performing a merge ourself (usually we prefer doing a merge ourself to save network traffic). This happens when we have not all source parts to perform a merge or when the data part is old enough.") \
    M(ReplicatedPartMutations, "") \
    M(ReplicatedPartChecks, "") \
    M(ReplicatedPartChecksFailed, "") \
    M(ReplicatedDataLoss, "Number of times a data part that we wanted doesn't exist on any replica (even on replicas that are offline right now). That data parts are definitely lost. This is normal due to asynchronous replication (if quorum inserts were not enabled), when the replica on which the data part was written was failed and when it became online after fail it doesn't contain that data part.") \
    M(InsertedRows, "Number of rows INSERTed to all tables.") \
    M(InsertedBytes, "Number of bytes (uncompressed; for columns as they stored in memory) INSERTed to all tables.") \
    M(DelayedInserts, "Number of times the INSERT of a block to a VizazIvaz table was throttled due to high number of active data parts for partition.") \
    M(RejectedInserts, "Number of times the INSERT of a block to a VizazIvaz table was rejected with 'Too many parts' exception due to high number of active data parts for partition.") \
    M(DelayedInsertsMilliseconds, "Total number of milliseconds spent while the INSERT of a block to a VizazIvaz table was throttled due to high number of active data parts for partition.") \
    M(DuplicatedInsertedBlocks, "Number of times the INSERTed block to a ReplicatedVizazIvaz table was deduplicated.") \
    M(ZooKeeperInit, "") \
    M(ZooKeeperTransactions, "") \
    M(ZooKeeperList, "") \
    M(ZooKeeperCreate, "") \
    M(ZooKeeperRemove, "") \
    M(ZooKeeperExists, "") \
    M(ZooKeeperGet, "") \
    M(ZooKeeperSet, "") \
    M(ZooKeeperMulti, "") \
    M(ZooKeeperCheck, "") \
    M(ZooKeeperClose, "") \
    M(ZooKeeperWatchResponse, "") \
    M(ZooKeeperUserExceptions, "") \
    M(ZooKeeperHardwareExceptions, "") \
    M(ZooKeeperOtherExceptions, "") \
    M(ZooKeeperWaitMicroseconds, "") \
    M(ZooKeeperBytesSent, "") \
    M(ZooKeeperBytesReceived, "") \
    M(DistributedConnectionFailTry, "") \
    M(DistributedConnectionMissingTable, "") \
    M(DistributedConnectionStaleReplica, "") \
    M(DistributedConnectionFailAtAll, "") \
    M(CompileAttempt, "Number of times a compilation of generated C++ code was initiated.") \
    M(CompileSuccess, "Number of times a compilation of generated C++ code was successful.") \
    M(CompileFunction, "Number of times a compilation of generated LLVM code (to create fused function for complex expressions) was initiated.") \
    M(CompiledFunctionExecute, "Number of times a compiled function was executed.") \
    M(CompileExpressionsMicroseconds, "Total time spent for compilation of expressions to LLVM code.") \
    M(CompileExpressionsBytes, "Number of bytes used for expressions compilation.") \
    M(ExternalSortWritePart, "") \
    M(ExternalSortMerge, "") \
    M(ExternalAggregationWritePart, "") \
    M(ExternalAggregationMerge, "") \
    M(ExternalAggregationCompressedBytes, "") \
    M(ExternalAggregationUncompressedBytes, "") \
    M(SlowRead, "Number of reads from a file that were slow. This indicate system overload. Thresholds are controlled by read_backoff_* settings.") \
    M(ReadBackoff, "Number of times the number of query processing threads was lowered due to slow reads.") \
    M(ReplicaYieldLeadership, "Number of times Replicated table was yielded its leadership due to large replication lag relative to other replicas.") \
    M(ReplicaPartialShutdown, "") \
    M(SelectedParts, "Number of data parts selected to read from a VizazIvaz table.") \
    M(SelectedRanges, "Number of (non-adjacent) ranges in all data parts selected to read from a VizazIvaz table.") \
    M(SelectedMarks, "Number of marks (index granules) selected to read from a VizazIvaz table.") \
    M(MergedRows, "Rows read for background merges. This is the number of rows before merge.") \
    M(MergedUncompressedBytes, "Uncompressed bytes (for columns as they stored in memory) that was read for background merges. This is the number before merge.") \
    M(MergesTimeMilliseconds, "Total time spent for background merges.") \
    M(VizazIvazDataWriterRows, "Number of rows INSERTed to VizazIvaz tables.") \
    M(VizazIvazDataWriterUncompressedBytes, "Uncompressed bytes (for columns as they stored in memory) INSERTed to VizazIvaz tables.") \
    M(VizazIvazDataWriterCompressedBytes, "Bytes written to filesystem for data INSERTed to VizazIvaz tables.") \
    M(VizazIvazDataWriterBlocks, "Number of blocks INSERTed to VizazIvaz tables. Each block forms a data part of level zero.") \
    M(VizazIvazDataWriterBlocksAlreadySorted, "Number of blocks INSERTed to VizazIvaz tables that appeared to be already sorted.") \
    M(CannotRemoveEphemeralNode, "Number of times an error happened while trying to remove ephemeral node. This is not an issue, because our implementation of ZooKeeper library guarantee that the session will expire and the node will be removed.") \
    M(LeaderElectionAcquiredLeadership, "Number of times a ReplicatedVizazIvaz table became a leader. Leader replica is responsible for assigning merges, cleaning old blocks for deduplications and a few more bookkeeping tasks.") \
    M(RegexpCreated, "Compiled regular expressions. Identical regular expressions compiled just once and cached forever.") \
    M(ContextLock, "Number of times the lock of Context was acquired or tried to acquire. This is global lock.") \
    M(StorageBufferFlush, "") \
    M(StorageBufferErrorOnFlush, "") \
    M(StorageBufferPassedAllMinThresholds, "") \
    M(StorageBufferPassedTimeMaxThreshold, "") \
    M(StorageBufferPassedRowsMaxThreshold, "") \
    M(StorageBufferPassedBytesMaxThreshold, "") \
    M(DictCacheKeysRequested, "") \
    M(DictCacheKeysRequestedMiss, "") \
    M(DictCacheKeysRequestedFound, "") \
    M(DictCacheKeysExpired, "") \
    M(DictCacheKeysNotFound, "") \
    M(DictCacheKeysHit, "") \
    M(DictCacheRequestTimeNs, "") \
    M(DictCacheRequests, "") \
    M(DictCacheLockWriteNs, "") \
    M(DictCacheLockReadNs, "") \
    M(DistributedSyncInsertionTimeoutExceeded, "") \
    M(DataAfterMergeDiffersFromReplica, "") \
    M(DataAfterMutationDiffersFromReplica, "") \
    M(PolygonsAddedToPool, "") \
    M(PolygonsInPoolAllocatedBytes, "") \
    M(RWLockAcquiredReadLocks, "") \
    M(RWLockAcquiredWriteLocks, "") \
    M(RWLockReadersWaitMilliseconds, "") \
    M(RWLockWritersWaitMilliseconds, "") \
    M(NetworkErrors, "") \
    M(RealTimeMicroseconds, "Total (wall clock) time spent in processing (queries and other tasks) threads (not that this is a sum).") \
    M(UserTimeMicroseconds, "Total time spent in processing (queries and other tasks) threads executing CPU instructions in user space. This include time CPU pipeline was stalled due to cache misses, branch mispredictions, hyper-threading, etc.") \
    M(SystemTimeMicroseconds, "Total time spent in processing (queries and other tasks) threads executing CPU instructions in OS kernel space. This include time CPU pipeline was stalled due to cache misses, branch mispredictions, hyper-threading, etc.") \
    M(SoftPageFaults, "") \
    M(HardPageFaults, "") \
    M(VoluntaryContextSwitches, "") \
    M(InvoluntaryContextSwitches, "") \
    M(OSIOWaitMicroseconds, "Total time a thread spent waiting for a result of IO operation, from the OS point of view. This is real IO that doesn't include page cache.") \
    M(OSCPUWaitMicroseconds, "Total time a thread was ready for execution but waiting to be scheduled by OS, from the OS point of view.") \
    M(OSCPUVirtualTimeMicroseconds, "CPU time spent seen by OS. Does not include involuntary waits due to virtualization.") \
    M(OSReadBytes, "Number of bytes read from disks or block devices. Doesn't include bytes read from page cache. May include excessive data due to block size, readahead, etc.") \
    M(OSWriteBytes, "Number of bytes written to disks or block devices. Doesn't include bytes that are in page cache dirty pages. May not include data that was written by OS asynchronously.") \
    M(OSReadChars, "Number of bytes read from filesystem, including page cache.") \
    M(OSWriteChars, "Number of bytes written to filesystem, including page cache.") \
    M(CreatedHTTPConnections, "Total amount of created HTTP connections (closed or opened).") \


namespace ProfileEvents
{

namespace
{
    // One enumerator per catalogue entry, numbered from 0 in catalogue order, so Query_index is 0,
    // SelectQuery_index 1 and InsertQuery_index 2; END comes last and equals the number of events.
    enum Index : Event
    {
// The _index suffix keeps these enumerators from clashing with the Event constants of the bare
// names that are defined below in the same namespace.
#define M(NAME, DOCUMENTATION) NAME##_index,
        // Adding, removing or reordering an entry renumbers every event after it, and the enum,
        // the constants and the description table all follow.
        APPLY_FOR_EVENTS(M)
#undef M
        END
    };

    // One zeroed counter per event with static storage. It backs global_counters, so the global
    // object needs no allocation of its own.
    Counter global_counters_array[END]{};
}

// The extern gives each namespace-scope const external linkage, which it would otherwise lack, so
// other files can name the event; its value is the matching enumerator, e.g. InsertQuery is 2.
#define M(NAME, DOCUMENTATION) extern const Event NAME = NAME##_index;
// The catalogue is expanded a second time, yielding one constant per entry.
APPLY_FOR_EVENTS(M)
#undef M

const Event Counters::num_counters = END;

// constinit makes the compiler reject any initialisation that is not constant, so the global
// object is ready before any dynamic initialiser in any file runs and may count events from them.
constinit Counters global_counters(global_counters_array);

// Gives the object its own array of END counters, all zeroed by the {} and owned by
// counters_holder. parent_ is stored as given and may be nullptr.
Counters::Counters(VariableContext level_, Counters * parent_)
    : level(level_)
    , counters_holder(new Counter[END]{})
    , parent(parent_)
{
    // counters is the pointer every method reads, so an object owning its array and the global one
    // over the static array go through the same code.
    counters = counters_holder.get();
}

// Copies each counter into a fresh object one by one. Each value is read atomically, but counters
// may change between reads, so the copy as a whole need not match any single instant.
Counters Counters::getPartiallyAtomicSnapshot() const
{
    // The snapshot owns a new zeroed array and has no parent.
    Counters res(VariableContext::Snapshot, nullptr);
    // Relaxed order is enough because only each value itself must be read whole; no ordering
    // between counters is promised.
    for (Event i = 0; i < END; ++i)
        res.counters[i].store(counters[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    return res;
}

// Detaches this object from its parent and then zeroes every counter; resetCounters() alone keeps
// the parent.
void Counters::reset()
{
    // The parent is dropped before the counters are zeroed.
    parent = nullptr;
    resetCounters();
}

// Stores 0 into every counter and leaves the level and the parent as they are.
void Counters::resetCounters()
{
    // Does nothing when no array is attached.
    if (counters)
        for (Event i = 0; i < END; ++i)
            counters[i].store(0, std::memory_order_relaxed);
}

// Counts `amount` for `event` on whatever Counters the calling thread reports; what that object
// then does with its parent is up to Counters::increment.
void increment(Event event, Count amount)
{
    // Every call goes through the current thread's counters rather than global_counters directly.
    DB::CurrentThread::getProfileEvents().increment(event, amount);
}

namespace
{
    // A table row: the event's name and its text, both pointing into string literals, so they stay
    // valid for the whole run.
    struct Description
    {
        // The identifier exactly as written in the catalogue, made by #NAME, e.g. "SelectQuery".
        const char * name;
        // The second argument of the catalogue entry.
        const char * documentation;
    };

    // Built from the same catalogue in the same order, so row e describes event e. For example,
    // descriptions[1] is {"SelectQuery", "Same as Query, but only for SELECT queries."}.
    constexpr Description descriptions[] =
    {
#define M(NAME, DOCUMENTATION) {#NAME, DOCUMENTATION},
        APPLY_FOR_EVENTS(M)
#undef M
    };
}

// Looks the name up by index with no bounds check; `event` must be below end().
const char * getName(Event event)
{
    // Indexes the table directly, so an out-of-range event reads past the array.
    return descriptions[event].name;
}

// Same lookup as getName(), with the same precondition that `event` is below end().
const char * getDocumentation(Event event)
{
    // Returns the catalogue text exactly as written for that entry.
    return descriptions[event].documentation;
}

// Returns the number of events, one past the last valid one. Code outside can loop from 0 up to
// this value over every event.
Event end()
{
    // END counts the catalogue entries, as it is the enumerator after the last one.
    return END;
}

}

#undef APPLY_FOR_EVENTS
