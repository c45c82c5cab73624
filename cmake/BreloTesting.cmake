include(GoogleTest)

# brelo_discover_tests(target LABELS a b [TIMEOUT s] [RESOURCE_LOCK name] [ENVIRONMENT K=V ...])
# Each TEST of a GoogleTest executable becomes its own CTest test, so ctest -j2 spreads them.
# Labels: "core" runs again under ASan+UBSan and TSan, "tsan" only under TSan as well,
# "integration", "gui", "page" describe the layer. Lock "desktop": the test uses the session's
# keyring, X display or clipboard, which exist once per session.
#
# The properties are set by an include file that runs after discovery: gtest_discover_tests
# flattens PROPERTIES into one list, so a second label or variable would become a property name.
function(brelo_discover_tests target)
    cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "LABELS;ENVIRONMENT" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(environment "BRELO_ROOT=${PROJECT_SOURCE_DIR}")
    foreach(variable IN LISTS ARG_ENVIRONMENT)
        string(APPEND environment ";${variable}")
    endforeach()
    # Bracket arguments keep each list whole.
    set(properties "LABELS [==[${ARG_LABELS}]==] TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT [==[${environment}]==]")
    if(ARG_RESOURCE_LOCK)
        string(APPEND properties " RESOURCE_LOCK ${ARG_RESOURCE_LOCK}")
    endif()

    # The sanitizer builds compile only what their labels run: brelo_tests_core, brelo_tests_tsan.
    foreach(label IN ITEMS core tsan)
        if(NOT TARGET brelo_tests_${label})
            add_custom_target(brelo_tests_${label})
        endif()
    endforeach()
    if("core" IN_LIST ARG_LABELS)
        add_dependencies(brelo_tests_core ${target})
    endif()
    if("core" IN_LIST ARG_LABELS OR "tsan" IN_LIST ARG_LABELS)
        add_dependencies(brelo_tests_tsan ${target})
    endif()

    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_LIST ${target}_TESTS)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
    file(WRITE "${script}"
        "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES ${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# brelo_gtest(name SOURCES a.cpp b.cpp LIBS lib1 lib2 LABELS core [TIMEOUT s] [RESOURCE_LOCK n]
#             [ENVIRONMENT K=V ...]): one GoogleTest executable and its tests.
function(brelo_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
    # Only the test's own sources: some tests compile JUCE's modules into themselves.
    brelo_source_warnings(${name} ${ARG_SOURCES})
    brelo_discover_tests(${name} LABELS ${ARG_LABELS} TIMEOUT "${ARG_TIMEOUT}"
        RESOURCE_LOCK "${ARG_RESOURCE_LOCK}" ENVIRONMENT ${ARG_ENVIRONMENT})
endfunction()
