/*
 * Records every global profile counter when constructed; operator[] subtracts the recorded value
 * from the current one, indexed by event number.
 */
#include <support/EventDeltas.h>

namespace test_support
{

EventDeltas::EventDeltas()
{
    for (ProfileEvents::Event event = 0; event < ProfileEvents::end(); ++event)
        start.push_back(ProfileEvents::global_counters[event].load());
}

size_t EventDeltas::operator[](ProfileEvents::Event event) const
{
    return ProfileEvents::global_counters[event].load() - start[event];
}

}
