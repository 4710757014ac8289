# Turns PNG files into byte arrays of a C++ source file.
#   cmake -DTEMPLATE=app_icon.cpp.in -DOUT=app_icon.cpp -DPNGS=a.png,b.png -P embed_pngs.cmake
# The order of PNGS is kept; app_icon_png() hands out the last one.
string(REPLACE "," ";" pngs "${PNGS}")
set(ICON_ARRAYS "")
set(ICON_SPANS "")
set(index 0)
string(REPEAT "0x..," 16 line_of_bytes)  # CMake regexes have no {n} counts
foreach(png IN LISTS pngs)
  file(READ "${png}" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "${png} is empty or missing")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Short lines keep the generated file readable in an editor or debugger.
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")
  get_filename_component(name "${png}" NAME)
  string(APPEND ICON_ARRAYS "// ${name}\nconst std::uint8_t kPng${index}[] = {\n    ${bytes}};\n")
  if(index GREATER 0)
    string(APPEND ICON_SPANS ", ")
  endif()
  string(APPEND ICON_SPANS "kPng${index}")
  math(EXPR index "${index} + 1")
endforeach()
set(ICON_COUNT ${index})
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
