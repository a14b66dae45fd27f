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
