/*
 * Builds the gauge catalogue from one list, APPLY_FOR_METRICS, expanded three times with different
 * meanings of M: into index enumerators, into the exported Metric constants, and into the table of
 * names and descriptions. Every expansion walks the same list in the same order, so an entry's
 * constant, its slot in values and its row in descriptions always share one index. The gauges are
 * an array of atomics zeroed before any code runs. A compile-time check ties the header's end() to
 * the length of the list.
 */
#include <Common/CurrentMetrics.h>

/// The catalogue: M(name, description), in index order.
#define APPLY_FOR_METRICS(M) \
    M(Query, "Number of executing queries") \
    M(Merge, "Number of executing background merges") \
    M(PartMutation, "Number of mutations (ALTER DELETE/UPDATE)") \
    M(ReplicatedFetch, "Number of data parts fetching from replica") \
    M(ReplicatedSend, "Number of data parts sending to replicas") \
    M(ReplicatedChecks, "Number of data parts checking for consistency") \
    M(BackgroundPoolTask, "Number of active tasks in BackgroundProcessingPool (merges, mutations, fetches or replication queue bookkeeping)") \
    M(BackgroundSchedulePoolTask, "Number of active tasks in BackgroundSchedulePool. This pool is used for periodic tasks of ReplicatedVizazIvaz like cleaning old data parts, altering data parts, replica re-initialization, etc.") \
    M(DiskSpaceReservedForMerge, "Disk space reserved for currently running background merges. It is slightly more than total size of currently merging parts.") \
    M(DistributedSend, "Number of connections sending data, that was INSERTed to Distributed tables, to remote servers. Both synchronous and asynchronous mode.") \
    M(QueryPreempted, "Number of queries that are stopped and waiting due to 'priority' setting.") \
    M(TCPConnection, "Number of connections to TCP server (clients with native interface)") \
    M(HTTPConnection, "Number of connections to HTTP server") \
    M(InterserverConnection, "Number of connections from other replicas to fetch parts") \
    M(OpenFileForRead, "Number of files open for reading") \
    M(OpenFileForWrite, "Number of files open for writing") \
    M(Read, "Number of read (read, pread, io_getevents, etc.) syscalls in fly") \
    M(Write, "Number of write (write, pwrite, io_getevents, etc.) syscalls in fly") \
    M(SendExternalTables, "Number of connections that are sending data for external tables to remote servers. External tables are used to implement GLOBAL IN and GLOBAL JOIN operators with distributed subqueries.") \
    M(QueryThread, "Number of query processing threads") \
    M(ReadonlyReplica, "Number of Replicated tables that are currently in readonly state due to re-initialization after ZooKeeper session loss or due to startup without ZooKeeper configured.") \
    M(LeaderReplica, "Number of Replicated tables that are leaders. Leader replica is responsible for assigning merges, cleaning old blocks for deduplications and a few more bookkeeping tasks. There may be no more than one leader across all replicas at one moment of time. If there is no leader it will be elected soon or it indicate an issue.") \
    M(MemoryTracking, "Total amount of memory (bytes) allocated in currently executing queries. Note that some memory allocations may not be accounted.") \
    M(MemoryTrackingInBackgroundProcessingPool, "Total amount of memory (bytes) allocated in background processing pool (that is dedicated for backround merges, mutations and fetches). Note that this value may include a drift when the memory was allocated in a context of background processing pool and freed in other context or vice-versa. This happens naturally due to caches for tables indexes and doesn't indicate memory leaks.") \
    M(MemoryTrackingInBackgroundSchedulePool, "Total amount of memory (bytes) allocated in background schedule pool (that is dedicated for bookkeeping tasks of Replicated tables).") \
    M(MemoryTrackingForMerges, "Total amount of memory (bytes) allocated for background merges. Included in MemoryTrackingInBackgroundProcessingPool. Note that this value may include a drift when the memory was allocated in a context of background processing pool and freed in other context or vice-versa. This happens naturally due to caches for tables indexes and doesn't indicate memory leaks.") \
    M(LeaderElection, "Number of Replicas participating in leader election. Equals to total number of replicas in usual cases.") \
    M(EphemeralNode, "Number of ephemeral nodes hold in ZooKeeper.") \
    M(ZooKeeperSession, "Number of sessions (connections) to ZooKeeper. Should be no more than one, because using more than one connection to ZooKeeper may lead to bugs due to lack of linearizability (stale reads) that ZooKeeper consistency model allows.") \
    M(ZooKeeperWatch, "Number of watches (event subscriptions) in ZooKeeper.") \
    M(ZooKeeperRequest, "Number of requests to ZooKeeper in fly.") \
    M(DelayedInserts, "Number of INSERT queries that are throttled due to high number of active data parts for partition in a VizazIvaz table.") \
    M(ContextLockWait, "Number of threads waiting for lock in Context. This is global lock.") \
    M(StorageBufferRows, "Number of rows in buffers of Buffer tables") \
    M(StorageBufferBytes, "Number of bytes in buffers of Buffer tables") \
    M(DictCacheRequests, "Number of requests in fly to data sources of dictionaries of cache type.") \
    M(Revision, "Revision of the server. It is a number incremented for every release or release candidate except patch releases.") \
    M(VersionInteger, "Version of the server in a single integer number in base-1000. For example, version 11.22.33 is translated to 11022033.") \
    M(RWLockWaitingReaders, "Number of threads waiting for read on a table RWLock.") \
    M(RWLockWaitingWriters, "Number of threads waiting for write on a table RWLock.") \
    M(RWLockActiveReaders, "Number of threads holding read lock in a table RWLock.") \
    M(RWLockActiveWriters, "Number of threads holding write lock in a table RWLock.") \


namespace CurrentMetrics
{

namespace
{
    // The underlying type is Metric, so each enumerator converts to a Metric constant without a
    // cast; END comes after the last entry and so equals the number of entries.
    enum Index : Metric
    {
// Each entry yields NAME_index, numbered from 0 in list order: Query_index is 0, Merge_index is 1,
// and so on.
#define M(NAME, DOCUMENTATION) NAME##_index,
        APPLY_FOR_METRICS(M)
#undef M
        END
    };
}

// A const at namespace scope has internal linkage by default, and extern gives each constant
// external linkage. Another unit's declaration such as extern const Metric Read therefore resolves
// to this definition, with Read equal to the index of its entry.
#define M(NAME, DOCUMENTATION) extern const Metric NAME = NAME##_index;
APPLY_FOR_METRICS(M)
#undef M

constinit std::atomic<Value> values[END]{};

namespace
{
    // A catalogue row; both pointers refer to string literals, so they stay valid for the whole
    // run.
    struct Description
    {
        const char * name;
        const char * documentation;
    };

    // Filled from the same list as Index, so descriptions[i] describes the gauge at index i; the
    // stringized name is the entry's identifier, e.g. "Query".
    constexpr Description descriptions[] =
    {
#define M(NAME, DOCUMENTATION) {#NAME, DOCUMENTATION},
        APPLY_FOR_METRICS(M)
#undef M
    };
}

// A plain array lookup without a range check, so metric must be below end(); getName(Query)
// returns "Query".
const char * getName(Metric metric)
{
    return descriptions[metric].name;
}

// The same lookup as getName, returning the entry's description text.
const char * getDocumentation(Metric metric)
{
    return descriptions[metric].documentation;
}

// Adding or removing an entry without changing end() in the header stops the build here, so the
// header's inline count and the size of the values array cannot drift apart.
static_assert(END == end(), "end() must count the gauges of the catalogue");

}

#undef APPLY_FOR_METRICS
