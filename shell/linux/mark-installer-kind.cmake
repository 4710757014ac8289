# Runs inside CPack, between staging the files and archiving them: the staged
# executable learns it was shipped in a .deb, which the program reports as its
# installer kind (the build tree's copy stays unmarked).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(staged_executable "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_VELMORA_INSTALL_DIR}/velmora")
if(NOT EXISTS "${staged_executable}")
  message(FATAL_ERROR "the staged program is missing: ${staged_executable}")
endif()
# A program that links none of the code reading its installer kind carries no
# marker; there is nothing to mark then, and it reports "unknown" wherever it
# is installed.
file(STRINGS "${staged_executable}" markers REGEX "VELMORA_INSTALLER_KIND_MARKER:")
if(NOT markers)
  message(WARNING "${staged_executable} carries no installer-kind marker; left unmarked")
  return()
endif()
execute_process(
  COMMAND "${CPACK_VELMORA_SET_INSTALLER_KIND}" "${staged_executable}" DEB
  COMMAND_ERROR_IS_FATAL ANY)
