#pragma once

#include <map>
#include <mutex>
#include <tuple>
#include <type_traits>

/// Memoises the free function `f`: one stored result per distinct argument list, kept until
/// `drop()`. Thread-safe. The result is computed without the lock held, so two threads may
/// compute the same entry at once; the first one stored stays.
template <typename Signature, Signature & f>
class SimpleCache;

template <typename Result, typename... Args, Result (&f)(Args...)>
class SimpleCache<Result(Args...), f>
{
    using Key = std::tuple<std::remove_cvref_t<Args>...>;

public:
    template <typename... CallArgs>
    Result operator()(CallArgs &&... args)
    {
        Key key{args...};
        {
            std::lock_guard lock(mutex);
            if (auto it = cache.find(key); it != cache.end())
                return it->second;
        }

        Result result = f(std::forward<CallArgs>(args)...);

        std::lock_guard lock(mutex);
        cache.emplace(std::move(key), result);
        return result;
    }

    void drop()
    {
        std::lock_guard lock(mutex);
        cache.clear();
    }

    size_t size() const
    {
        std::lock_guard lock(mutex);
        return cache.size();
    }

private:
    mutable std::mutex mutex;
    std::map<Key, Result> cache; /// guarded by `mutex`
};
