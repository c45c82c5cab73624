include(GoogleTest)

# brelo_gtest(name SOURCES a.cpp b.cpp LIBS lib1 lib2 LABELS core [TIMEOUT s])
# One GoogleTest executable; each TEST becomes its own CTest test, so ctest -j2 spreads them.
# Labels: "core" runs again under ASan+UBSan and TSan, "tsan" only under TSan as well,
# "integration", "gui", "page" describe the layer.
function(brelo_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                   ENVIRONMENT "BRELO_ROOT=${PROJECT_SOURCE_DIR}")
endfunction()
