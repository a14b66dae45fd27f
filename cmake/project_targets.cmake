# pellund_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable registered with CTest; it runs from the build tree. Every test links
# tests/support, so that a helper the tests share is written once.
function(pellund_add_test name)
    if(NOT BUILD_TESTING)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
endfunction()

# pellund_add_program(<name> SOURCES <files...> LIBS <targets...>)
# One of the system's programs, with jemalloc as its allocator outside sanitizer builds.
function(pellund_add_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(SANITIZE STREQUAL "")
        target_link_libraries(${name} PRIVATE PkgConfig::JEMALLOC)
    endif()
endfunction()

# pellund_add_fuzz_target(<name> SOURCES <files...> LIBS <targets...>)
# A fuzz target: with ENABLE_LIBFUZZER a libFuzzer binary, otherwise linked with the randomized
# driver of tests/fuzz (<name> --seconds=N). Built always, so that it keeps compiling; with testing
# on, CTest runs it for a few seconds. Long runs are by hand, in a -DSANITIZE=address build.
function(pellund_add_fuzz_target name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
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
    if(BUILD_TESTING)
        add_test(NAME ${name} COMMAND ${name} ${short_run})
    endif()
endfunction()
