# Test helpers for every directory: the support library, GoogleTest programs
# linked with the core, and fixture plugins. Included from the top level when
# VDZ_TESTS is on, before the code directories add their own tests.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

set(VDZ_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)
set(VDZ_TEST_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/tests/support)

add_library(vdz_testsupport STATIC ${VDZ_TEST_SUPPORT_DIR}/testsupport.cpp)
target_include_directories(vdz_testsupport PUBLIC ${VDZ_TEST_SUPPORT_DIR})
target_compile_definitions(vdz_testsupport PRIVATE
  VDZ_FIXTURE_DIR="${VDZ_FIXTURE_DIR}" VDZ_CORE_EXE="$<TARGET_FILE:vuDezova>")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(JOIN "|" emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  target_compile_definitions(vdz_testsupport PRIVATE "VDZ_EMULATOR=\"${emulator}\"")
endif()
target_link_libraries(vdz_testsupport PUBLIC GTest::gtest vdz_plugin_api)

# Takes over the system log's socket for a test (app/ and tests/app/).
add_library(vdz_logsocket STATIC ${VDZ_TEST_SUPPORT_DIR}/logsocket.cpp)
target_link_libraries(vdz_logsocket PUBLIC vdz_testsupport)

# Every test program labelled concurrent: the ThreadSanitizer build builds
# this target only, since it runs only those.
add_custom_target(vdz_concurrent_tests)

# vdz_add_test(name SOURCES ... [LOCK] [LABELS ...] [TIMEOUT s])
# A GoogleTest program linked with the core, exporting FlatPluginEvent like
# the executable. LOCK serializes it with other tests that start the real
# executable (they meet the same single-instance guard).
function(vdz_add_test name)
  cmake_parse_arguments(T "LOCK" "TIMEOUT" "SOURCES;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vudezova_app vdz_testsupport GTest::gtest_main GTest::gmock)
  vdz_export_host_callback(${name})
  add_dependencies(${name} vuDezova vdz_fixtures)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK vdz_instance)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if("concurrent" IN_LIST T_LABELS)
    add_dependencies(vdz_concurrent_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# vdz_add_fixture(name SOURCES ... [DEFINES ...] [LIBS ...])
# A plugin .so as a plugin author builds one: hidden visibility but for its
# entry points, no unique global symbols, so closing it really unmaps it.
add_custom_target(vdz_fixtures)
function(vdz_add_fixture name)
  cmake_parse_arguments(F "" "" "SOURCES;DEFINES;LIBS" ${ARGN})
  add_library(${name} MODULE ${F_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${VDZ_FIXTURE_DIR})
  target_compile_options(${name} PRIVATE -fvisibility=hidden
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)
  target_compile_definitions(${name} PRIVATE ${F_DEFINES})
  target_link_libraries(${name} PRIVATE vdz_plugin_api Threads::Threads ${F_LIBS})
  add_dependencies(vdz_fixtures ${name})
endfunction()

# The payload watch (tests/support/payloadwatch.h): a test program whose
# malloc, posix_memalign and free, and the core library's, go through the
# watch's wrappers (the bus and reliability tests).
add_library(vdz_payload_watch STATIC ${VDZ_TEST_SUPPORT_DIR}/payloadwatch.cpp)
target_include_directories(vdz_payload_watch PUBLIC ${VDZ_TEST_SUPPORT_DIR})
target_link_libraries(vdz_payload_watch PUBLIC vudezova_core)
function(vdz_wrap_malloc target)
  target_link_libraries(${target} PRIVATE vdz_payload_watch)
  target_link_options(${target} PRIVATE -Wl,--wrap=malloc -Wl,--wrap=posix_memalign -Wl,--wrap=free)
endfunction()

# vdz_bus_test(name SOURCES ... [vdz_add_test options])
# A test of the bus driven through its harness (tests/support/busharness.h).
function(vdz_bus_test name)
  vdz_add_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vdz_bus_harness)
  vdz_wrap_malloc(${name})
endfunction()

# vdz_rel_test(name SOURCES ... [vdz_add_test options])
# A reliability scenario with real plugins (tests/reliability/reltest.h).
function(vdz_rel_test name)
  vdz_add_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE vdz_rel_support)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/reliability)
  vdz_wrap_malloc(${name})
endfunction()
