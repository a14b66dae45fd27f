/*
 * Implements ThreadFromGlobalPool and ExceptionHandler. start() schedules a global-pool job that
 * shares an auto-reset event with the handle; the job sets the event when it ends and join() waits
 * on it. A handle is joinable exactly while it holds that event. createExceptionHandledJob wraps a
 * job so that its exception lands in a shared ExceptionHandler instead of failing the pool.
 */
#include <Common/ThreadPool.h>

#include <Common/ThreadStatus.h>

namespace DB::ErrorCodes
{
    extern const int LOGICAL_ERROR;
}

namespace
{

/// Sets the event when the job ends, however it ends, so that join() always returns.
class SetOnExit
{
public:
    explicit SetOnExit(Poco::Event & event_) : event(event_) {}
    ~SetOnExit() { event.set(); }

    SetOnExit(const SetOnExit &) = delete;
    SetOnExit & operator=(const SetOnExit &) = delete;

private:
    Poco::Event & event;
};

void throwNotJoinable()
{
    throw DB::Exception("Thread is not joinable", DB::ErrorCodes::LOGICAL_ERROR);
}

}

void ThreadFromGlobalPool::start(std::function<void()> function)
{
    state = std::make_shared<Poco::Event>(Poco::Event::EVENT_AUTORESET);
    // The job holds its own copy of `state`, so the event outlives a detached handle; a wait of 0
    // makes a full pool throw at once.
    GlobalThreadPool::instance().scheduleOrThrow([state = state, function = std::move(function)]() mutable
    {
        // Constructed first, so it is destroyed last: after the thread status and the function's
        // captures.
        const SetOnExit set_on_exit(*state);
        const DB::ThreadStatus thread_status;
        // Moved out so that what the function holds is released under the thread's status and
        // before join() returns.
        const auto body = std::exchange(function, {});
        try
        {
            body();
        }
        catch (...)
        {
            DB::tryLogCurrentException("void ThreadFromGlobalPool::start(std::function<void()>)");
        }
    }, 0, 0);
}

ThreadFromGlobalPool & ThreadFromGlobalPool::operator=(ThreadFromGlobalPool && rhs) noexcept
{
    if (joinable())
        std::terminate();
    state = std::move(rhs.state);
    return *this;
}

ThreadFromGlobalPool::~ThreadFromGlobalPool()
{
    if (joinable())
        std::terminate();
}

void ThreadFromGlobalPool::join()
{
    if (!joinable())
        throwNotJoinable();
    // The job's single set() is consumed here; the reset then makes the handle not joinable.
    state->wait();
    state.reset();
}

void ThreadFromGlobalPool::detach()
{
    if (!joinable())
        throwNotJoinable();
    // Drops only this handle's reference; the job keeps its own.
    state.reset();
}


void ExceptionHandler::setException(std::exception_ptr exception)
{
    std::lock_guard lock(mutex);
    // Any later exception is dropped.
    if (!first_exception)
        first_exception = std::move(exception);
}

void ExceptionHandler::throwIfException()
{
    std::lock_guard lock(mutex);
    if (first_exception)
        std::rethrow_exception(first_exception);
}

std::function<void()> createExceptionHandledJob(std::function<void()> job, ExceptionHandler & handler)
{
    return [job = std::move(job), &handler]
    {
        try
        {
            job();
        }
        catch (...)
        {
            handler.setException(std::current_exception());
        }
    };
}
