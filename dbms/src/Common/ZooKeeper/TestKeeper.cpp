#include <Common/ZooKeeper/TestKeeper.h>

#include <Common/Exception.h>
#include <Common/StringUtils/StringUtils.h>
#include <Common/setThreadName.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace Coordination
{

/// The watches that one change fires, taken out of their tables, each group with its
/// notification. None is called before all are taken: a callback may end or destroy the service.
class FiredWatches
{
public:
    /// Takes the callbacks of `path` out of `watches`, to be called with a notification for `path`.
    void take(TestKeeper::Watches & watches, const std::string & path);

    /// Calls the groups in the order taken, every callback even when one throws; the first
    /// exception then passes on.
    void call() const;

private:
    std::vector<std::pair<WatchResponse, std::vector<WatchCallback>>> groups;
};

/// The request kinds of the service: each applies itself to the tree and names the watches of
/// its change. Called on the processing thread only, so nothing here locks.
class TestKeeperRequest : public virtual Request
{
public:
    /// Whether the request changes a node.
    virtual bool isMutable() const { return false; }
    /// A response of the request's kind with every field at its default.
    virtual ResponsePtr createResponse() const = 0;
    /// Applies the request to `container`, with `zxid` as the transaction id of a change.
    virtual ResponsePtr process(TestKeeper::Container & container, int64_t zxid) const = 0;
    /// Takes into `fired` the watches that a successful change fires. `response` is the change's
    /// own, already without `root_path`, as are the tables' keys and the notifications.
    virtual void processWatches(const Response & /* response */, TestKeeper::Watches & /* node_watches */,
                                TestKeeper::Watches & /* list_watches */, const std::string & /* root_path */,
                                FiredWatches & /* fired */) const
    {
    }
};

void FiredWatches::take(TestKeeper::Watches & watches, const std::string & path)
{
    const auto it = watches.find(path);
    if (it == watches.end())
        return;
    WatchResponse notification;
    notification.path = path;
    groups.emplace_back(std::move(notification), std::move(it->second));
    watches.erase(it);
}

void FiredWatches::call() const
{
    std::exception_ptr first_failure;
    for (const auto & [notification, callbacks] : groups)
    {
        try
        {
            callWatches(callbacks, notification);
        }
        catch (...)
        {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
}

namespace
{

constexpr const char * processing_thread_signature = "void Coordination::TestKeeper::processingThread()";
constexpr const char * finalize_signature = "void Coordination::TestKeeper::finalize()";

/// The service whose processing thread the calling thread is, if any: it must never wait for
/// itself. Cleared when a callback destroys that service.
thread_local const TestKeeper * processing_thread_of = nullptr;

/// Whether a callback destroyed `keeper`, whose processing thread the caller is; nothing of it may
/// be touched then.
bool destroyedFromCallback(const TestKeeper * keeper)
{
    return processing_thread_of != keeper;
}

std::string parentPath(const std::string & path)
{
    const auto rslash_pos = path.rfind('/');
    if (rslash_pos == std::string::npos)
        return path;
    if (rslash_pos == 0)
        return "/";
    return path.substr(0, rslash_pos);
}

std::string baseName(const std::string & path)
{
    return path.substr(path.rfind('/') + 1);
}

/// Whether a node path holds an empty name: "//" somewhere, or a "/" at the end of any path but "/".
bool hasEmptyNodeName(const std::string & path)
{
    return path.find("//") != std::string::npos || (path.size() > 1 && path.back() == '/');
}

std::string callerPath(std::string path, const std::string & root_path)
{
    removeRootPath(path, root_path);
    return path;
}

int64_t nowMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// Calls every callback of `watches` with the end-of-service notification.
void expireWatchTable(const TestKeeper::Watches & watches)
{
    for (const auto & [path, callbacks] : watches)
        expireWatches(callbacks, finalize_signature);
}


struct TestKeeperCreateRequest final : public CreateRequest, public TestKeeperRequest
{
    TestKeeperCreateRequest() = default;
    explicit TestKeeperCreateRequest(const CreateRequest & base) : CreateRequest(base) {}

    ResponsePtr createResponse() const override { return std::make_shared<CreateResponse>(); }

    ResponsePtr process(TestKeeper::Container & container, int64_t zxid) const override
    {
        auto response = std::make_shared<CreateResponse>();

        if (container.contains(path))
        {
            response->error = ZNODEEXISTS;
            return response;
        }
        const auto parent = container.find(parentPath(path));
        if (parent == container.end())
        {
            response->error = ZNONODE;
            return response;
        }

        std::string path_created = path;
        if (is_sequential)
        {
            char seq_num_str[16];
            std::snprintf(seq_num_str, sizeof(seq_num_str), "%010d", parent->second.seq_num);
            path_created += seq_num_str;
        }
        /// No listing could show a node named "", and one under "/" would be "/" again. The name
        /// with its number counts: "/a/" makes "/a/0000000000".
        if (hasEmptyNodeName(path_created))
        {
            response->error = ZBADARGUMENTS;
            return response;
        }
        if (parent->second.is_ephemeral)
        {
            response->error = ZNOCHILDRENFOREPHEMERALS;
            return response;
        }

        if (is_sequential)
        {
            /// Refused before the counter moves: a node that is not there must not be counted.
            if (container.contains(path_created))
            {
                response->error = ZNODEEXISTS;
                return response;
            }
            ++parent->second.seq_num;
        }

        TestKeeper::Node created_node;
        created_node.data = data;
        created_node.is_ephemeral = is_ephemeral;
        created_node.is_sequental = is_sequential;
        created_node.stat.czxid = zxid;
        created_node.stat.mzxid = zxid;
        created_node.stat.ctime = nowMilliseconds();
        created_node.stat.mtime = created_node.stat.ctime;
        created_node.stat.dataLength = static_cast<int32_t>(data.size());
        container.emplace(path_created, std::move(created_node));

        ++parent->second.stat.cversion;
        ++parent->second.stat.numChildren;

        response->path_created = std::move(path_created);
        return response;
    }

    void processWatches(const Response & response, TestKeeper::Watches & node_watches, TestKeeper::Watches & list_watches,
                        const std::string & /* root_path */, FiredWatches & fired) const override
    {
        /// The name made, with its number.
        const std::string & created = dynamic_cast<const CreateResponse &>(response).path_created;
        fired.take(node_watches, created);
        fired.take(list_watches, parentPath(created));
    }
};

struct TestKeeperRemoveRequest final : public RemoveRequest, public TestKeeperRequest
{
    TestKeeperRemoveRequest() = default;
    explicit TestKeeperRemoveRequest(const RemoveRequest & base) : RemoveRequest(base) {}

    bool isMutable() const override { return true; }
    ResponsePtr createResponse() const override { return std::make_shared<RemoveResponse>(); }

    ResponsePtr process(TestKeeper::Container & container, int64_t /* zxid */) const override
    {
        auto response = std::make_shared<RemoveResponse>();

        /// The tree's own root has no parent to account the removal to.
        if (path == "/")
        {
            response->error = ZBADARGUMENTS;
            return response;
        }

        const auto it = container.find(path);
        if (it == container.end())
            response->error = ZNONODE;
        else if (version != -1 && version != it->second.stat.version)
            response->error = ZBADVERSION;
        else if (it->second.stat.numChildren)
            response->error = ZNOTEMPTY;
        else
        {
            container.erase(it);
            auto & parent = container.at(parentPath(path));
            --parent.stat.numChildren;
            ++parent.stat.cversion;
        }
        return response;
    }

    void processWatches(const Response & /* response */, TestKeeper::Watches & node_watches, TestKeeper::Watches & list_watches,
                        const std::string & root_path, FiredWatches & fired) const override
    {
        const std::string removed = callerPath(path, root_path);
        fired.take(node_watches, removed);
        fired.take(list_watches, removed);
        fired.take(list_watches, parentPath(removed));
    }
};

struct TestKeeperExistsRequest final : public ExistsRequest, public TestKeeperRequest
{
    ResponsePtr createResponse() const override { return std::make_shared<ExistsResponse>(); }

    ResponsePtr process(TestKeeper::Container & container, int64_t /* zxid */) const override
    {
        auto response = std::make_shared<ExistsResponse>();
        const auto it = container.find(path);
        if (it != container.end())
            response->stat = it->second.stat;
        else
            response->error = ZNONODE;
        return response;
    }
};

struct TestKeeperGetRequest final : public GetRequest, public TestKeeperRequest
{
    ResponsePtr createResponse() const override { return std::make_shared<GetResponse>(); }

    ResponsePtr process(TestKeeper::Container & container, int64_t /* zxid */) const override
    {
        auto response = std::make_shared<GetResponse>();
        const auto it = container.find(path);
        if (it == container.end())
            response->error = ZNONODE;
        else
        {
            response->data = it->second.data;
            response->stat = it->second.stat;
        }
        return response;
    }
};

struct TestKeeperSetRequest final : public SetRequest, public TestKeeperRequest
{
    TestKeeperSetRequest() = default;
    explicit TestKeeperSetRequest(const SetRequest & base) : SetRequest(base) {}

    bool isMutable() const override { return true; }
    ResponsePtr createResponse() const override { return std::make_shared<SetResponse>(); }

    ResponsePtr process(TestKeeper::Container & container, int64_t zxid) const override
    {
        auto response = std::make_shared<SetResponse>();
        const auto it = container.find(path);
        if (it == container.end())
            response->error = ZNONODE;
        else if (version == -1 || version == it->second.stat.version)
        {
            it->second.data = data;
            ++it->second.stat.version;
            it->second.stat.mzxid = zxid;
            it->second.stat.mtime = nowMilliseconds();
            it->second.stat.dataLength = static_cast<int32_t>(data.size());
            ++container.at(parentPath(path)).stat.cversion;
            response->stat = it->second.stat;
        }
        else
            response->error = ZBADVERSION;
        return response;
    }

    void processWatches(const Response & /* response */, TestKeeper::Watches & node_watches, TestKeeper::Watches & /* list_watches */,
                        const std::string & root_path, FiredWatches & fired) const override
    {
        fired.take(node_watches, callerPath(path, root_path));
    }
};

struct TestKeeperListRequest final : public ListRequest, public TestKeeperRequest
{
    ResponsePtr createResponse() const override { return std::make_shared<ListResponse>(); }

    ResponsePtr process(TestKeeper::Container & container, int64_t /* zxid */) const override
    {
        auto response = std::make_shared<ListResponse>();
        const auto it = container.find(path);
        if (it == container.end())
        {
            response->error = ZNONODE;
            return response;
        }

        if (path.empty())
            throw Exception("Logical error: path cannot be empty", ZSESSIONEXPIRED);
        const std::string path_prefix = path.back() == '/' ? path : path + '/';

        /// Deeper descendants lie between the children and are skipped.
        for (auto child_it = container.upper_bound(path_prefix);
             child_it != container.end() && startsWith(child_it->first, path_prefix);
             ++child_it)
        {
            if (parentPath(child_it->first) == path)
                response->names.emplace_back(baseName(child_it->first));
        }

        response->stat = it->second.stat;
        return response;
    }
};

struct TestKeeperCheckRequest final : public CheckRequest, public TestKeeperRequest
{
    TestKeeperCheckRequest() = default;
    explicit TestKeeperCheckRequest(const CheckRequest & base) : CheckRequest(base) {}

    ResponsePtr createResponse() const override { return std::make_shared<CheckResponse>(); }

    ResponsePtr process(TestKeeper::Container & container, int64_t /* zxid */) const override
    {
        auto response = std::make_shared<CheckResponse>();
        const auto it = container.find(path);
        if (it == container.end())
            response->error = ZNONODE;
        else if (version != -1 && version != it->second.stat.version)
            response->error = ZBADVERSION;
        return response;
    }
};

struct TestKeeperMultiRequest final : public MultiRequest, public TestKeeperRequest
{
    explicit TestKeeperMultiRequest(const Requests & generic_requests)
    {
        requests.reserve(generic_requests.size());
        for (const auto & generic_request : generic_requests)
        {
            const Request * raw = generic_request.get();
            if (const auto * concrete_create = dynamic_cast<const CreateRequest *>(raw))
                requests.push_back(std::make_shared<TestKeeperCreateRequest>(*concrete_create));
            else if (const auto * concrete_remove = dynamic_cast<const RemoveRequest *>(raw))
                requests.push_back(std::make_shared<TestKeeperRemoveRequest>(*concrete_remove));
            else if (const auto * concrete_set = dynamic_cast<const SetRequest *>(raw))
                requests.push_back(std::make_shared<TestKeeperSetRequest>(*concrete_set));
            else if (const auto * concrete_check = dynamic_cast<const CheckRequest *>(raw))
                requests.push_back(std::make_shared<TestKeeperCheckRequest>(*concrete_check));
            else
                throw Exception("Illegal command as part of multi ZooKeeper request", ZBADARGUMENTS);
        }
    }

    ResponsePtr createResponse() const override { return std::make_shared<MultiResponse>(); }

    ResponsePtr process(TestKeeper::Container & container, int64_t zxid) const override
    {
        auto response = std::make_shared<MultiResponse>();
        response->responses.reserve(requests.size());

        /// Restored whole on failure, the parents' sequence counters with the rest.
        TestKeeper::Container undo_container = container;

        try
        {
            for (const auto & request : requests)
            {
                const auto & part = dynamic_cast<const TestKeeperRequest &>(*request);
                ResponsePtr part_response = part.process(container, zxid);
                response->responses.emplace_back(part_response);
                if (part_response->error != ZOK)
                {
                    response->error = part_response->error;
                    container = std::move(undo_container);
                    return response;
                }
            }
        }
        catch (...)
        {
            container = std::move(undo_container);
            throw;
        }
        return response;
    }

    void processWatches(const Response & response, TestKeeper::Watches & node_watches, TestKeeper::Watches & list_watches,
                        const std::string & root_path, FiredWatches & fired) const override
    {
        /// Only a transaction that succeeded comes here, with one response per part.
        const Responses & parts = dynamic_cast<const MultiResponse &>(response).responses;
        for (size_t i = 0; i < requests.size(); ++i)
            dynamic_cast<const TestKeeperRequest &>(*requests[i]).processWatches(*parts[i], node_watches, list_watches, root_path, fired);
    }
};

}


TestKeeper::TestKeeper(const std::string & root_path_, Poco::Timespan operation_timeout_)
    : root_path(root_path_)
    , operation_timeout(operation_timeout_)
{
    container.emplace("/", Node());

    if (!root_path.empty() && root_path.back() == '/')
        root_path.pop_back();

    processing_thread = ThreadFromGlobalPool([this] { processingThread(); });
}

TestKeeper::~TestKeeper()
{
    try
    {
        finalize();
        if (processing_thread_of == this)
        {
            /// Destroyed from one of its own callbacks: the thread cannot wait for itself. It
            /// returns from the callback and ends without touching the service again.
            processing_thread_of = nullptr;
            processing_thread.detach();
        }
        else if (processing_thread.joinable())
            processing_thread.join();
    }
    catch (...)
    {
        DB::tryLogCurrentException("virtual Coordination::TestKeeper::~TestKeeper()");
    }
}


void TestKeeper::pushRequest(RequestInfo && info)
{
    /// On the caller's thread: a bad path fails this request alone, and the processing thread
    /// never sees a path change.
    info.request->addRootPath(root_path);

    try
    {
        info.time = Clock::now();

        std::lock_guard lock(push_request_mutex);

        if (expired)
            throw Exception("Session expired", ZSESSIONEXPIRED);

        if (!requests_queue.tryPush(std::move(info), static_cast<UInt64>(operation_timeout.totalMilliseconds())))
            throw Exception("Cannot push request to queue within operation timeout", ZOPERATIONTIMEOUT);
    }
    catch (...)
    {
        finalize();
        throw;
    }
}


void TestKeeper::processingThread()
{
    processing_thread_of = this;

    /// Taken from the queue and not yet answered: whatever ends the service answers it.
    RequestInfo info;
    bool in_hand = false;
    bool answered = false;
    bool watch_filed = false;

    try
    {
        setThreadName("TestKeeperProc");

        while (!expired)
        {
            if (!requests_queue.tryPop(info, static_cast<UInt64>(operation_timeout.totalMilliseconds())))
                continue;
            in_hand = true;
            answered = false;
            watch_filed = false;

            if (expired)
                break;

            if (info.watch)
            {
                /// Kept under the caller's path, which the notifications carry.
                const std::string path = callerPath(info.request->getPath(), root_path);
                auto & table = dynamic_cast<const ListRequest *>(info.request.get()) ? list_watches : watches;
                table[path].emplace_back(std::move(info.watch));
                watch_filed = true;
            }

            processRequest(info, answered);
            if (destroyedFromCallback(this))
                break;
            in_hand = false;
            info = {};
        }
    }
    catch (...)
    {
        DB::tryLogCurrentException(processing_thread_signature);
        if (!destroyedFromCallback(this))
            finalize();
    }

    if (in_hand && !answered)
        answerExpired(info, watch_filed);

    processing_thread_of = nullptr;
}

void TestKeeper::processRequest(RequestInfo & info, bool & answered)
{
    ++zxid;

    const ResponsePtr response = info.request->process(container, zxid);

    /// Takes the root only off the paths of what succeeded.
    response->removeRootPath(root_path);

    if (response->error == ZOK)
    {
        FiredWatches fired;
        info.request->processWatches(*response, watches, list_watches, root_path, fired);
        fired.call();
        if (destroyedFromCallback(this))
            return;
    }

    if (info.callback)
    {
        /// Set first: a callback that throws is not called again with the expiry.
        answered = true;
        info.callback(*response);
    }
}

void TestKeeper::answerExpired(RequestInfo & info, bool watch_filed)
{
    /// The entry that woke the processing thread.
    if (!info.request)
        return;
    /// A watch filed in a table is fired with the table.
    answerUnprocessed(
        [&] { return info.request->createResponse(); },
        ZSESSIONEXPIRED,
        info.callback,
        watch_filed ? WatchCallback{} : info.watch,
        finalize_signature);
}


void TestKeeper::finalize()
{
    {
        std::lock_guard lock(push_request_mutex);
        if (expired)
            return;
        expired = true;
    }

    try
    {
        /// The processing thread waits for a request up to the operation time-out before it looks
        /// at `expired`: an empty entry wakes it at once. When the queue is full it does not wait.
        requests_queue.tryPush(RequestInfo{}, 0);

        /// On the processing thread, from a failure or from a callback, the thread ends after this.
        if (processing_thread_of != this && processing_thread.joinable())
            processing_thread.join();

        /// Everything to answer is taken out first: a callback may destroy the service, also while
        /// it ends on its own thread.
        const Watches node_watches = std::exchange(watches, {});
        const Watches child_watches = std::exchange(list_watches, {});
        std::vector<RequestInfo> queued;
        for (RequestInfo info; requests_queue.tryPop(info, 0);)
            queued.push_back(std::move(info));

        expireWatchTable(node_watches);
        expireWatchTable(child_watches);
        for (auto & info : queued)
            answerExpired(info, false);
    }
    catch (...)
    {
        DB::tryLogCurrentException(finalize_signature);
    }
}


void TestKeeper::create(
    const std::string & path,
    const std::string & data,
    bool is_ephemeral,
    bool is_sequential,
    const ACLs &,
    CreateCallback callback)
{
    auto request = std::make_shared<TestKeeperCreateRequest>();
    request->path = path;
    request->data = data;
    request->is_ephemeral = is_ephemeral;
    request->is_sequential = is_sequential;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    pushRequest(std::move(info));
}

void TestKeeper::remove(const std::string & path, int32_t version, RemoveCallback callback)
{
    auto request = std::make_shared<TestKeeperRemoveRequest>();
    request->path = path;
    request->version = version;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    pushRequest(std::move(info));
}

void TestKeeper::exists(const std::string & path, ExistsCallback callback, WatchCallback watch)
{
    auto request = std::make_shared<TestKeeperExistsRequest>();
    request->path = path;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    info.watch = std::move(watch);
    pushRequest(std::move(info));
}

void TestKeeper::get(const std::string & path, GetCallback callback, WatchCallback watch)
{
    auto request = std::make_shared<TestKeeperGetRequest>();
    request->path = path;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    info.watch = std::move(watch);
    pushRequest(std::move(info));
}

void TestKeeper::set(const std::string & path, const std::string & data, int32_t version, SetCallback callback)
{
    auto request = std::make_shared<TestKeeperSetRequest>();
    request->path = path;
    request->data = data;
    request->version = version;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    pushRequest(std::move(info));
}

void TestKeeper::list(const std::string & path, ListCallback callback, WatchCallback watch)
{
    auto request = std::make_shared<TestKeeperListRequest>();
    request->path = path;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    info.watch = std::move(watch);
    pushRequest(std::move(info));
}

void TestKeeper::check(const std::string & path, int32_t version, CheckCallback callback)
{
    auto request = std::make_shared<TestKeeperCheckRequest>();
    request->path = path;
    request->version = version;

    RequestInfo info;
    info.request = std::move(request);
    info.callback = typedResponseCallback(std::move(callback));
    pushRequest(std::move(info));
}

void TestKeeper::multi(const Requests & requests, MultiCallback callback)
{
    RequestInfo info;
    info.request = std::make_shared<TestKeeperMultiRequest>(requests);
    info.callback = typedResponseCallback(std::move(callback));
    pushRequest(std::move(info));
}

}
