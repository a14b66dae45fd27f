#pragma once

namespace ext
{

/// Base of a class with one process-wide instance, created on the first call of `instance()`
/// (thread-safe, as every function-local static) and destroyed at process exit. The derived class
/// makes its constructor private and befriends `singleton<Derived>`, so no second instance exists.
template <typename T>
class singleton
{
public:
    singleton(const singleton &) = delete;
    singleton & operator=(const singleton &) = delete;

    static T & instance()
    {
        static T instance;
        return instance;
    }

protected:
    singleton() = default;
    ~singleton() = default;
};

}
