# One warning list for every source of our own; a warning fails the build (BRELO_WERROR=OFF to
# look at several at once). JUCE's sources, compiled inside some of our targets, are never given
# these flags, and JUCE's headers are system headers to our code.
option(BRELO_WERROR "Fail the build on a compiler warning in the project's own sources" ON)
set(BRELO_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# Under ThreadSanitizer GCC 12 notes that it cannot see std::atomic_thread_fence, which Boost.Asio
# uses inside its own headers; the note is about the sanitizer, not about our code.
if(BRELO_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND BRELO_WARNING_FLAGS -Wno-tsan)
endif()
if(BRELO_WERROR)
    list(APPEND BRELO_WARNING_FLAGS -Werror)
endif()

# What JUCE's own module sources get where our targets compile them: GCC 12 reports dangling
# pointers in them that are not there, and JUCE 7.0.5's curl backend still asks for a length getter
# that libcurl has deprecated. Only those files get these, so that our sources keep both warnings.
set(BRELO_JUCE_SOURCE_FLAGS -Wno-dangling-pointer)
set(BRELO_JUCE_CORE_FLAGS -Wno-deprecated-declarations)

# Every source the target compiles is ours.
function(brelo_warnings target)
    target_compile_options(${target} PRIVATE ${BRELO_WARNING_FLAGS})
endfunction()

# The target also compiles JUCE's module sources: the flags go on the named sources only.
function(brelo_source_warnings target)
    set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${BRELO_WARNING_FLAGS})
endfunction()

# An INTERFACE library of ours whose sources each consumer compiles with its own JUCE settings: its
# sources get the list wherever they are compiled (applied once the whole tree is configured).
function(brelo_interface_warnings library)
    set_property(GLOBAL APPEND PROPERTY BRELO_INTERFACE_LIBRARIES ${library})
endfunction()

function(brelo_folders_under folder out)
    set(all "${folder}")
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
        brelo_folders_under("${child}" below)
        list(APPEND all ${below})
    endforeach()
    set(${out} ${all} PARENT_SCOPE)
endfunction()

# Source properties belong to the folder of the target that compiles the file, so both lists are
# set in every folder of the build.
function(brelo_apply_source_flags)
    brelo_folders_under("${PROJECT_SOURCE_DIR}" folders)
    get_property(libraries GLOBAL PROPERTY BRELO_INTERFACE_LIBRARIES)
    set(ours)
    foreach(library IN LISTS libraries)
        get_target_property(sources ${library} INTERFACE_SOURCES)
        if(sources)
            list(APPEND ours ${sources})
        endif()
    endforeach()
    if(ours)
        set_property(SOURCE ${ours} DIRECTORY ${folders} APPEND PROPERTY COMPILE_OPTIONS ${BRELO_WARNING_FLAGS})
    endif()
    if(JUCE_MODULES_DIR)
        file(GLOB juce_sources "${JUCE_MODULES_DIR}/*/*.cpp" "${JUCE_MODULES_DIR}/*/*.mm")
        set_property(SOURCE ${juce_sources} DIRECTORY ${folders} APPEND PROPERTY COMPILE_OPTIONS
                     ${BRELO_JUCE_SOURCE_FLAGS})
        set_property(SOURCE "${JUCE_MODULES_DIR}/juce_core/juce_core.cpp" DIRECTORY ${folders} APPEND
                     PROPERTY COMPILE_OPTIONS ${BRELO_JUCE_CORE_FLAGS})
    endif()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL brelo_apply_source_flags)

# JUCE's headers are system headers everywhere, so that our flags judge our code, not the
# framework's (the compiler then ignores the same folder's -I from JUCE's module targets).
if(BRELO_WITH_PLUGIN AND JUCE_MODULES_DIR)
    add_compile_options("SHELL:-isystem ${JUCE_MODULES_DIR}")
endif()
