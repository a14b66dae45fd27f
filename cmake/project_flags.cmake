# Compiler flags for the project's own code. Third-party headers come in through imported
# targets, whose include directories are system directories, so their warnings stay quiet.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wcast-qual -Wformat=2 -Wundef -Werror
                    "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Wold-style-cast>")

if(SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
    message(FATAL_ERROR "SANITIZE must be empty, address or thread, not '${SANITIZE}'")
endif()

# The escaped-string writer scans 16 bytes per instruction with SSE4.2; without it, byte by byte.
option(ENABLE_SSE42 "Use SSE4.2 instructions" ON)
if(ENABLE_SSE42)
    add_compile_options(-msse4.2)
endif()

# Fuzz targets as libFuzzer binaries: every target of the project gets the coverage
# instrumentation that guides the fuzzer.
option(ENABLE_LIBFUZZER "Build the fuzz targets with libFuzzer (clang only)" OFF)
if(ENABLE_LIBFUZZER)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ENABLE_LIBFUZZER needs clang")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
