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

# Every source the target compiles is ours.
function(brelo_warnings target)
    target_compile_options(${target} PRIVATE ${BRELO_WARNING_FLAGS})
endfunction()

# The target also compiles JUCE's module sources: the flags go on the named sources only.
function(brelo_source_warnings target)
    set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${BRELO_WARNING_FLAGS})
endfunction()

# JUCE's headers are system headers everywhere, so that our flags judge our code, not the
# framework's (the compiler then ignores the same folder's -I from JUCE's module targets).
if(BRELO_WITH_PLUGIN AND JUCE_MODULES_DIR)
    add_compile_options("SHELL:-isystem ${JUCE_MODULES_DIR}")
endif()
