# Install rules in two components, and the Debian packages CPack makes of them:
#   plugin: the VST3 and LV2 bundles, the Standalone (with its web view helper beside it, where the
#           editor looks for it), the desktop entry and the icon;
#   portal: the reference portal service and its listening page.
# Destinations are relative to the prefix (/usr for the packages); tools/install.sh maps them onto
# the user's folders (~/.vst3, ~/.lv2, ~/.local/...) for `./brelo install`.
include(GNUInstallDirs)

# What `./brelo install` needs built, and what `./brelo demo` runs: no test program.
add_custom_target(brelo_plugin_install)
add_custom_target(brelo_demo)
foreach(target brelo-portal brelo-studio)
    if(TARGET ${target})
        add_dependencies(brelo_demo ${target})
    endif()
endforeach()

if(TARGET AMBrelo_VST3)
    add_dependencies(brelo_demo brelo_plugin_install)
    # The web view helper copies are made at the end of the configuration (editor/), hence deferred.
    function(brelo_plugin_install_dependencies)
        foreach(format VST3 LV2 Standalone)
            foreach(target AMBrelo_${format} AMBrelo_${format}_webview_helper)
                if(TARGET ${target})
                    add_dependencies(brelo_plugin_install ${target})
                endif()
            endforeach()
        endforeach()
    endfunction()
    cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL brelo_plugin_install_dependencies)

    set(artefact "$<TARGET_PROPERTY:AMBrelo_VST3,JUCE_PLUGIN_ARTEFACT_FILE>")
    install(DIRECTORY "$<GENEX_EVAL:${artefact}>" DESTINATION lib/vst3 COMPONENT plugin USE_SOURCE_PERMISSIONS)
    if(TARGET AMBrelo_LV2)
        install(DIRECTORY "$<TARGET_FILE_DIR:AMBrelo_LV2>" DESTINATION lib/lv2 COMPONENT plugin USE_SOURCE_PERMISSIONS)
    endif()
    # The Standalone lives in its own folder with its helper; bin/ holds a link with a shell-friendly name.
    install(PROGRAMS "$<TARGET_FILE:AMBrelo_Standalone>" "$<TARGET_FILE:brelo-webview-helper>"
            DESTINATION lib/am-brelo COMPONENT plugin)
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install/bin")
    file(CREATE_LINK "../lib/am-brelo/AM-Brelo!" "${CMAKE_BINARY_DIR}/install/bin/am-brelo" SYMBOLIC)
    install(FILES "${CMAKE_BINARY_DIR}/install/bin/am-brelo" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plugin)
    install(FILES "${PROJECT_SOURCE_DIR}/plugin/linux/am-brelo.desktop"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT plugin)
    install(FILES "${PROJECT_SOURCE_DIR}/plugin/linux/am-brelo.svg"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT plugin)
endif()

if(TARGET brelo-portal)
    install(PROGRAMS "$<TARGET_FILE:brelo-portal>" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT portal)
    install(DIRECTORY "${BRELO_LISTEN_PAGE_DIR}/" DESTINATION ${CMAKE_INSTALL_DATADIR}/brelo-portal/page
            COMPONENT portal)
    if(EXISTS "${PROJECT_SOURCE_DIR}/deploy/brelo-portal.service")
        install(FILES "${PROJECT_SOURCE_DIR}/deploy/brelo-portal.service" DESTINATION lib/systemd/system
                COMPONENT portal)
    endif()
    if(EXISTS "${PROJECT_SOURCE_DIR}/deploy/brelo-portal.env")
        # The unit's EnvironmentFile, a conffile: an upgrade keeps the operator's edits.
        install(FILES "${PROJECT_SOURCE_DIR}/deploy/brelo-portal.env" DESTINATION /etc/default
                RENAME brelo-portal COMPONENT portal EXCLUDE_FROM_ALL)
        file(WRITE "${CMAKE_BINARY_DIR}/install/brelo-portal/conffiles" "/etc/default/brelo-portal\n")
        set(CPACK_DEBIAN_PORTAL_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/install/brelo-portal/conffiles")
    endif()
    # The unit's Documentation= names this copy.
    install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brelo-portal
            COMPONENT portal EXCLUDE_FROM_ALL)
endif()

# The files Debian's policy asks of every package: the copyright notice and a compressed changelog.
# Only the packages carry them, not `./brelo install` (EXCLUDE_FROM_ALL keeps them out of a full install).
foreach(package am-brelo brelo-portal)
    set(component plugin)
    if(package STREQUAL "brelo-portal")
        set(component portal)
    endif()
    configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/copyright" "${CMAKE_BINARY_DIR}/install/${package}/copyright" COPYONLY)
    configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in" "${CMAKE_BINARY_DIR}/install/${package}/changelog" @ONLY)
    # A native package's changelog, compressed the way Debian's tools do (no name, no time stamp).
    execute_process(COMMAND gzip -n -9 -f -k "${CMAKE_BINARY_DIR}/install/${package}/changelog")
    install(FILES "${CMAKE_BINARY_DIR}/install/${package}/copyright" "${CMAKE_BINARY_DIR}/install/${package}/changelog.gz"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# CPack strips only what install(TARGETS) installs; the bundles and programs above are copied as
# files, so they are stripped here when the install asks for it (the packages do).
foreach(component plugin portal)
    install(CODE [[
        if(CMAKE_INSTALL_DO_STRIP)
            file(GLOB_RECURSE installed LIST_DIRECTORIES false "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/*")
            foreach(file IN LISTS installed)
                if(NOT IS_SYMLINK "${file}")
                    file(READ "${file}" magic LIMIT 4 HEX)
                    if(magic STREQUAL "7f454c46")
                        execute_process(COMMAND strip --strip-unneeded --remove-section=.comment
                                                --remove-section=.note "${file}")
                    endif()
                endif()
            endforeach()
        endif()]] COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME am-brelo)
set(CPACK_PACKAGE_VENDOR "ambrel")
set(CPACK_PACKAGE_CONTACT "ambrel <packages@ambrel.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_COMPONENTS_ALL plugin portal)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ambrel.org")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME am-brelo)
# CPack indents the lines after the first itself.
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "broadcast a DAW track to remote listeners (VST3, LV2, Standalone)
AM-Brelo! is an audio effect plug-in that streams the audio of a track to
a portal, which gives the studio a listening link and relays listener
counts and chat back into the plug-in's window. The audio passes through
unchanged. This package holds the VST3 and LV2 plug-ins and the Standalone
application.")
set(CPACK_DEBIAN_PORTAL_PACKAGE_NAME brelo-portal)
set(CPACK_DEBIAN_PORTAL_PACKAGE_SECTION net)
set(CPACK_COMPONENT_PORTAL_DESCRIPTION "reference portal service for AM-Brelo! broadcasts
The portal signs studios in with e-mailed codes, takes their broadcasts over
a WebSocket and serves each room's listening page, which plays the stream
in the browser and carries the room's chat.")
include(CPack)
