# The Debian package (scripts/package.sh builds it from a Release tree).
#
# The program keeps a folder of its own, /opt/velmora, because it looks for
# its backend in standalone/ beside the executable; /usr/bin/velmora points
# there so it starts from a shell. The desktop files go where desktops look
# for them: the entry, the icon theme and the AppStream catalogue.
if(WIN32)
  return()
endif()

set(VELMORA_IDENTIFIER com.velmora.workstation)
# Date of this version's release, shown in the software centre and the
# package's changelog. Move it with the project's version.
set(VELMORA_RELEASE_DATE 2026-12-13)
set(VELMORA_MAINTAINER "Velmora Release Engineering <releases@velmora.app>")
set(VELMORA_HOMEPAGE "https://velmora.app/")

set(velmora_linux_dir ${CMAKE_CURRENT_LIST_DIR})
set(velmora_install_dir /opt/velmora)
set(velmora_share_dir share)
set(velmora_doc_dir ${velmora_share_dir}/doc/velmora)

install(TARGETS velmora RUNTIME DESTINATION ${velmora_install_dir})
# The page-process extension, looked for in web-process/ beside the program.
# Installed as a target so the package strips it like the program.
install(TARGETS velmora_web_process LIBRARY DESTINATION ${velmora_install_dir}/web-process
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The folder the backend is looked for in; a deployment puts its server build
# here (the package itself ships no backend, see the README).
install(DIRECTORY DESTINATION ${velmora_install_dir}/standalone)
# Absolute, as Debian wants links that cross top-level folders.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ${velmora_install_dir}/velmora
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/velmora\" SYMBOLIC)")

install(FILES ${velmora_linux_dir}/${VELMORA_IDENTIFIER}.desktop
        DESTINATION ${velmora_share_dir}/applications)

configure_file(${velmora_linux_dir}/${VELMORA_IDENTIFIER}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/linux/${VELMORA_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/linux/${VELMORA_IDENTIFIER}.metainfo.xml
        DESTINATION ${velmora_share_dir}/metainfo)

# The theme's sizes are the ones drawn in icons/; 256 is the @2x of 128.
foreach(size 16 24 32 48 64 128)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${velmora_share_dir}/icons/hicolor/${size}x${size}/apps
          RENAME ${VELMORA_IDENTIFIER}.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION ${velmora_share_dir}/icons/hicolor/256x256/apps
        RENAME ${VELMORA_IDENTIFIER}.png)
# The drawing itself, for every other size a desktop asks for (HiDPI panels,
# large launcher grids).
install(FILES ${CMAKE_SOURCE_DIR}/icons/logo.svg
        DESTINATION ${velmora_share_dir}/icons/hicolor/scalable/apps
        RENAME ${VELMORA_IDENTIFIER}.svg)

install(FILES ${velmora_linux_dir}/copyright DESTINATION ${velmora_doc_dir})
install(FILES ${velmora_linux_dir}/velmora.lintian-overrides
        DESTINATION ${velmora_share_dir}/lintian/overrides RENAME velmora)

# Debian's changelog, dated like the release, and the manual page; both
# compressed without a timestamp so the same sources give the same package.
execute_process(
  COMMAND date -u -R -d "${VELMORA_RELEASE_DATE} 12:00:00"
  OUTPUT_VARIABLE VELMORA_RELEASE_DATE_RFC2822
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(velmora_compressed)
foreach(document changelog velmora.1)
  set(plain ${CMAKE_BINARY_DIR}/linux/${document})
  configure_file(${velmora_linux_dir}/${document}.in ${plain} @ONLY)
  add_custom_command(
    OUTPUT ${plain}.gz
    COMMAND gzip -9 -n -c ${plain} > ${plain}.gz
    DEPENDS ${plain}
    COMMENT "Compressing ${document} for the package")
  list(APPEND velmora_compressed ${plain}.gz)
endforeach()
add_custom_target(velmora_package_documents ALL DEPENDS ${velmora_compressed})
install(FILES ${CMAKE_BINARY_DIR}/linux/changelog.gz DESTINATION ${velmora_doc_dir})
install(FILES ${CMAKE_BINARY_DIR}/linux/velmora.1.gz DESTINATION ${velmora_share_dir}/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELMORA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell of the Velmora radiology workstation")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Velmora is a diagnostic radiology workstation: a web application served by a
local Node.js backend. This package holds its desktop program, which starts
the backend from /opt/velmora/standalone when none is listening on
127.0.0.1:3780, shows the workstation in one window and stops the backend
again when the window closes.
.
The backend's server build is not part of this package; a deployment places
it in /opt/velmora/standalone.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELMORA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The backend runs on the system's Node.js unless a deployment ships its own.
set(CPACK_DEBIAN_PACKAGE_DEPENDS nodejs)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Marks the staged executable as shipped in a .deb before CPack archives it;
# the build tree's copy stays unmarked.
set(CPACK_VELMORA_INSTALL_DIR ${velmora_install_dir})
set(CPACK_VELMORA_SET_INSTALLER_KIND ${CMAKE_SOURCE_DIR}/scripts/set-installer-kind.sh)
set(CPACK_PRE_BUILD_SCRIPTS ${velmora_linux_dir}/mark-installer-kind.cmake)
include(CPack)
