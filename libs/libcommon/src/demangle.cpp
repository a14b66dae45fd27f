/*
 * Calls the C++ ABI demangler, whose malloc'd result the `unique_ptr` frees after copying.
 */
#include <common/demangle.h>

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

std::string demangle(const char * name, int & status)
{
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (demangled)
        return demangled.get();
    return name;
}
