# Turns index.html into a generated source (page.cpp in the build tree) that holds its bytes.
#
# Two uses of this one file:
# - included from internal/server/CMakeLists.txt, it sets RINGWARD_PAGE_CPP to the generated
#   source and adds the build step that regenerates it whenever index.html (or this file) changes;
# - run as a script (cmake -DPAGE_IN=... -DPAGE_OUT=... -P page.cmake), it writes that source.
#
# The bytes go into an unsigned char array written as hexadecimal numbers: no string-literal
# length limit, no escaping, no tool beyond CMake itself.

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DEFINED PAGE_IN OR NOT DEFINED PAGE_OUT)
    message(FATAL_ERROR "page.cmake: PAGE_IN and PAGE_OUT must be set")
  endif()
  file(READ "${PAGE_IN}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")

  # 24 bytes a line keeps the generated file readable in a diff or a debugger.
  string(REPEAT "[0-9a-f]" 48 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "\n$" "" bytes "${bytes}")
  string(REPLACE "\n" "\n    " bytes "${bytes}")

  if(size EQUAL 0)
    set(body "std::string_view PageHTML() { return {}; }")
  else()
    set(body "namespace {\n\nconstexpr unsigned char kPage[${size}] = {\n    ${bytes}\n};\n\n}  // namespace\n\nstd::string_view PageHTML() {\n  return {reinterpret_cast<const char*>(kPage), sizeof kPage};\n}")
  endif()

  file(WRITE "${PAGE_OUT}.tmp" "// Generated from internal/server/index.html by internal/server/page.cmake. Do not edit.
#include \"server/page.h\"

namespace rw::server {

${body}

}  // namespace rw::server
")
  file(RENAME "${PAGE_OUT}.tmp" "${PAGE_OUT}")
  return()
endif()

set(RINGWARD_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/page.cpp)
add_custom_command(
  OUTPUT ${RINGWARD_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DPAGE_IN=${CMAKE_CURRENT_LIST_DIR}/index.html
          -DPAGE_OUT=${RINGWARD_PAGE_CPP} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/index.html ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Building the configuration page into page.cpp"
  VERBATIM)
