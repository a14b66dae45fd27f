include(GoogleTest)

# pellund_discover_tests(<target> [<gtest_discover_tests arguments>...])
# Registers every case of a GoogleTest executable as a CTest test of its own, "<target>.<Suite>.<Case>",
# run in a process of its own: a case that skips itself shows as skipped, beside the cases of the
# same program that passed. The cases are listed when the executable is built.
function(pellund_discover_tests target)
    # Listing starts the program once; a sanitizer build on a loaded machine needs more than the default 5 s.
    gtest_discover_tests(${target} TEST_PREFIX ${target}. NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()

# pellund_add_test(<name> [THREADED] SOURCES <files...> LIBS <targets...>
#                  [PROGRAM <program>] [RUN_SERIAL <gtest filter>] [PROPERTIES <property> <value>...])
# One GoogleTest executable that runs from the build tree, its cases registered one by one
# (pellund_discover_tests). Every test links tests/support, so that a helper the tests share is
# written once. THREADED marks the tests of threaded code: a ThreadSanitizer configuration
# (-DSANITIZE=thread) builds and registers those alone, so that its plain `ctest` runs everything it
# registers. A program test names the program it runs: that is built first, and its path is the
# compile definition <PROGRAM>_BINARY. The cases that RUN_SERIAL matches run while no other test
# does; PROPERTIES are set on every case.
function(pellund_add_test name)
    cmake_parse_arguments(ARG "THREADED" "PROGRAM;RUN_SERIAL" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    if(NOT BUILD_TESTING OR (SANITIZE STREQUAL "thread" AND NOT ARG_THREADED))
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gtest_main)
    if(ARG_PROGRAM)
        string(TOUPPER ${ARG_PROGRAM} program)
        target_compile_definitions(${name} PRIVATE ${program}_BINARY="$<TARGET_FILE:${ARG_PROGRAM}>")
        add_dependencies(${name} ${ARG_PROGRAM})
    endif()
    if(ARG_RUN_SERIAL)
        pellund_discover_tests(${name} TEST_FILTER -${ARG_RUN_SERIAL} PROPERTIES ${ARG_PROPERTIES})
        pellund_discover_tests(${name} TEST_FILTER ${ARG_RUN_SERIAL} PROPERTIES ${ARG_PROPERTIES} RUN_SERIAL TRUE)
    else()
        pellund_discover_tests(${name} PROPERTIES ${ARG_PROPERTIES})
    endif()
endfunction()

# pellund_add_program(<name> SOURCES <files...> LIBS <targets...>)
# One of the system's programs, with jemalloc as its allocator outside sanitizer builds. A program
# loads only the shared libraries whose code it uses (--as-needed): each one loaded costs start-up
# time, most of all the C++ ones, whose symbols are all bound at load.
function(pellund_add_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE LINKER:--as-needed)
    if(SANITIZE STREQUAL "")
        target_link_libraries(${name} PRIVATE ${JEMALLOC_STATIC_LIBRARY})
    endif()
endfunction()

# pellund_add_fuzz_target(<name> SOURCES <files...> LIBS <targets...>)
# A fuzz target: with ENABLE_LIBFUZZER a libFuzzer binary, otherwise linked with the randomized
# driver of tests/fuzz (<name> --seconds=N). Built with the tests, and CTest runs it for a few
# seconds; long runs are by hand, in a -DSANITIZE=address build. A ThreadSanitizer folder leaves them
# out: they run on one thread.
function(pellund_add_fuzz_target name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT BUILD_TESTING OR SANITIZE STREQUAL "thread")
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    if(ENABLE_LIBFUZZER)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set(short_run -max_total_time=3)
    else()
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_driver.cpp)
        set(short_run --seconds=3)
    endif()
    add_test(NAME ${name} COMMAND ${name} ${short_run})
endfunction()
