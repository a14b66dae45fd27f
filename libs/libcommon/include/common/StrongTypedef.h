#pragma once

#include <utility>

/// A distinct type over `T`: values of two typedefs over the same type do not mix by accident.
template <typename T, typename Tag>
struct StrongTypedef
{
    T t{};

    StrongTypedef() = default;
    explicit StrongTypedef(const T & t_) : t(t_) {}

    T & toUnderType() { return t; }
    const T & toUnderType() const { return t; }

    bool operator==(const StrongTypedef &) const = default;
};
