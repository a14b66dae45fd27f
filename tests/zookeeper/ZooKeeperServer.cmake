# A private ZooKeeper server for the tests that need one, as a CTest fixture: ctest starts it
# before the first such test and stops it after the last, whether they pass or fail.
#   pellund_add_test(<test> ... PROPERTIES ${ZOOKEEPER_SERVER_TEST_PROPERTIES})
# makes every case of the test need the server and tells it where the server's directory (with its
# port) is.
include_guard(GLOBAL)

# Cached, so that every directory sees it, not only the first one to include this file.
set(ZOOKEEPER_SERVER_DIR ${CMAKE_BINARY_DIR}/zookeeper-server CACHE INTERNAL "")
set(ZOOKEEPER_SERVER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/zk-server.sh)

add_test(NAME zookeeper_server_start COMMAND ${ZOOKEEPER_SERVER_SCRIPT} start ${ZOOKEEPER_SERVER_DIR})
add_test(NAME zookeeper_server_stop COMMAND ${ZOOKEEPER_SERVER_SCRIPT} stop ${ZOOKEEPER_SERVER_DIR})
set_tests_properties(zookeeper_server_start PROPERTIES FIXTURES_SETUP zookeeper_server TIMEOUT 120)
set_tests_properties(zookeeper_server_stop PROPERTIES FIXTURES_CLEANUP zookeeper_server TIMEOUT 60)
set(ZOOKEEPER_SERVER_TEST_PROPERTIES
    FIXTURES_REQUIRED zookeeper_server
    ENVIRONMENT ZOOKEEPER_SERVER_DIR=${ZOOKEEPER_SERVER_DIR}
    CACHE INTERNAL "")
