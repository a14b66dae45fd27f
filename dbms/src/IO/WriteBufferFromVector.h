#pragma once

#include <IO/WriteBuffer.h>

namespace DB
{

namespace ErrorCodes
{
    extern const int CANNOT_WRITE_AFTER_END_OF_BUFFER;
}

[[noreturn]] void throwWriteBufferFromVectorIsFinished();

/// Writes into a vector-like byte container (the system uses std::string) that grows by
/// doubling; it overwrites the target from its start. The window always ends at the end of the
/// target, so `finish()` (at the latest in the destructor) trims the target to what was written.
/// The writer does not own the target.
template <typename VectorType>
class WriteBufferFromVector : public WriteBuffer
{
public:
    static constexpr size_t initial_size = 32;

    explicit WriteBufferFromVector(VectorType & vector_)
        : WriteBuffer(reinterpret_cast<Position>(vector_.data()), vector_.size()), vector(vector_)
    {
        if (vector.empty())
        {
            vector.resize(initial_size);
            set(reinterpret_cast<Position>(vector.data()), vector.size());
        }
    }

    ~WriteBufferFromVector() override { finish(); }

    /// Trims the target to the bytes written and lets go of it; later writes throw.
    void finish()
    {
        if (is_finished)
            return;
        is_finished = true;
        vector.resize(static_cast<size_t>(pos - reinterpret_cast<Position>(vector.data())));
        /// Keep no pointer into the target: it may move or die.
        set(nullptr, 0);
    }

    bool isFinished() const { return is_finished; }

private:
    void nextImpl() override
    {
        if (is_finished)
            throwWriteBufferFromVectorIsFinished();

        /// An early flush leaves the rest of the window for later bytes, so that no gap of
        /// unwritten bytes is left in the target; only a full window makes it grow.
        const size_t written = static_cast<size_t>(pos - reinterpret_cast<Position>(vector.data()));
        if (pos == working_buffer.end())
            vector.resize(vector.size() * 2);
        internal_buffer = Buffer(reinterpret_cast<Position>(vector.data() + written), reinterpret_cast<Position>(vector.data() + vector.size()));
        working_buffer = internal_buffer;
    }

    VectorType & vector;
    bool is_finished = false;
};

}
