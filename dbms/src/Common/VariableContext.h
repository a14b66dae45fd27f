#pragma once

/// The scope of an event-counter set or a memory tracker.
enum class VariableContext
{
    Global = 0,
    User,
    Process,
    Thread,
    Snapshot,
};
