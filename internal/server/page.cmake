# Joins the page's parts (page/: the skeleton page.html and the style and script files that it
# names) into the one served document, index.html in the build tree, and turns that into a
# generated source (page.cpp beside it) that holds its bytes and the page's
# Content-Security-Policy, which allows its own inline script and style blocks by their SHA-256
# hashes, worked out here from the same bytes, and nothing else from anywhere.
#
# The skeleton holds the document's markup; each line <!--#include file="NAME" --> in it stands for
# the whole of page/NAME, so the order of the parts is the order of those lines. A script part is
# a module: it is put in as
#   define('NAME', (require, module) => {
#   ...the file...
#   });
# so that what it declares stays its own. It takes what another part exports with
# require('./OTHER.js'), which must be a script part included before it (checked here), and gives
# what it exports as module.exports, as Node's modules do (Node loads some of them for tests).
#
# Two uses of this one file:
# - included from internal/server/CMakeLists.txt, it sets RINGWARD_PAGE_CPP to the generated
#   source and adds the build step that regenerates both files whenever a part (or this file)
#   changes;
# - run as a script (cmake -DPAGE_DIR=... -DPAGE_HTML=... -DPAGE_OUT=... -P page.cmake), it writes
#   them.
#
# The bytes go into an unsigned char array written as hexadecimal numbers: no string-literal
# length limit, no escaping, no tool beyond CMake itself.

# The base64 form of a hexadecimal text of whole bytes, as a hash source of a policy needs it.
function(page_hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(i 0)
  while(i LESS length)
    math(EXPR left "${length} - ${i}")
    set(take 6)
    if(left LESS 6)
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} chunk)
    math(EXPR missing "(6 - ${take}) / 2")  # bytes short of a group of three
    string(REPEAT "00" ${missing} zeros)
    math(EXPR value "0x${chunk}${zeros}")
    math(EXPR shown "4 - ${missing}")
    set(n 0)
    foreach(shift 18 12 6 0)
      if(n LESS shown)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 digit)
        string(APPEND result "${digit}")
      else()
        string(APPEND result "=")
      endif()
      math(EXPR n "${n} + 1")
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The skeleton dir/page.html with each include line replaced by the named part: a style part
# unchanged, a script part wrapped as a module.
function(page_join dir out)
  set(marker "<!--#include file=\"")
  set(marker_end "\" -->\n")
  file(READ "${dir}/page.html" rest)
  set(page "")
  set(modules "")
  string(FIND "${rest}" "${marker}" at)
  while(NOT at EQUAL -1)
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(APPEND page "${before}")
    string(LENGTH "${marker}" skip)
    math(EXPR skip "${at} + ${skip}")
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    string(FIND "${rest}" "${marker_end}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "page.cmake: an include line of page.html is not ${marker}NAME${marker_end}")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} name)
    if(NOT name MATCHES "^[a-z0-9_]+\\.(css|js)$" OR NOT EXISTS "${dir}/${name}")
      message(FATAL_ERROR "page.cmake: page.html includes \"${name}\", not a style or script file of ${dir}")
    endif()
    file(READ "${dir}/${name}" part)
    if(NOT part MATCHES "\n$")
      message(FATAL_ERROR "page.cmake: ${name} does not end with a line break")
    endif()
    if(name MATCHES "\\.js$")
      string(REGEX MATCHALL "require\\('[^']*'\\)" needs "${part}")
      foreach(need IN LISTS needs)
        string(REGEX REPLACE "^require\\('(.*)'\\)$" "\\1" need "${need}")
        if(NOT need MATCHES "^\\./[a-z0-9_]+\\.js$")
          message(FATAL_ERROR "page.cmake: ${name} requires \"${need}\", not ./NAME.js")
        endif()
        string(SUBSTRING "${need}" 2 -1 need)
        list(FIND modules "${need}" before)
        if(before EQUAL -1)
          message(FATAL_ERROR "page.cmake: ${name} requires ${need}, which page.html does not include before it")
        endif()
      endforeach()
      list(APPEND modules "${name}")
      set(part "define('${name}', (require, module) => {\n${part}});\n")
    endif()
    string(APPEND page "${part}")
    string(LENGTH "${marker_end}" skip)
    math(EXPR skip "${end} + ${skip}")
    string(SUBSTRING "${rest}" ${skip} -1 rest)
    string(FIND "${rest}" "${marker}" at)
  endwhile()
  string(APPEND page "${rest}")
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

# The hash sources of every <tag>...</tag> block of the page, as the browser hashes them: after
# its parser has turned CR LF and lone CR into LF.
function(page_hashes page tag out)
  string(REPLACE "\r\n" "\n" rest "${page}")
  string(REPLACE "\r" "\n" rest "${rest}")
  set(sources "")
  string(FIND "${rest}" "<${tag}" open)
  while(NOT open EQUAL -1)
    string(SUBSTRING "${rest}" ${open} -1 rest)
    string(FIND "${rest}" ">" gt)
    math(EXPR start "${gt} + 1")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "</${tag}>" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "page.cmake: <${tag}> without </${tag}> in the page")
    endif()
    string(SUBSTRING "${rest}" 0 ${close} block)
    string(SHA256 digest "${block}")
    page_hex_to_base64("${digest}" digest)
    string(APPEND sources " 'sha256-${digest}'")
    string(SUBSTRING "${rest}" ${close} -1 rest)
    string(FIND "${rest}" "<${tag}" open)
  endwhile()
  if(sources STREQUAL "")
    set(sources " 'none'")
  endif()
  set(${out} "${sources}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DEFINED PAGE_DIR OR NOT DEFINED PAGE_HTML OR NOT DEFINED PAGE_OUT)
    message(FATAL_ERROR "page.cmake: PAGE_DIR, PAGE_HTML and PAGE_OUT must be set")
  endif()
  page_join("${PAGE_DIR}" page)
  file(WRITE "${PAGE_HTML}.tmp" "${page}")
  file(RENAME "${PAGE_HTML}.tmp" "${PAGE_HTML}")
  page_hashes("${page}" script scripts)
  page_hashes("${page}" style styles)
  # Requests only to the connector itself; no frame, form target, base, image, font or plug-in.
  set(policy "default-src 'none'; script-src${scripts}; style-src${styles}; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

  file(READ "${PAGE_HTML}" hex HEX)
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
  string(APPEND body "\n\nstd::string_view PagePolicy() {\n  return \"${policy}\";\n}")

  file(WRITE "${PAGE_OUT}.tmp" "// Generated from internal/server/page/ by internal/server/page.cmake. Do not edit.
#include \"server/page.h\"

namespace rw::server {

${body}

}  // namespace rw::server
")
  file(RENAME "${PAGE_OUT}.tmp" "${PAGE_OUT}")
  return()
endif()

# The joined document is kept beside page.cpp: the browser tests compare what "/" serves with it.
set(RINGWARD_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/page.cpp)
set(RINGWARD_PAGE_HTML ${CMAKE_CURRENT_BINARY_DIR}/index.html)
file(GLOB page_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/page/*.html
  ${CMAKE_CURRENT_LIST_DIR}/page/*.css ${CMAKE_CURRENT_LIST_DIR}/page/*.js)
add_custom_command(
  OUTPUT ${RINGWARD_PAGE_CPP} ${RINGWARD_PAGE_HTML}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${CMAKE_CURRENT_LIST_DIR}/page -DPAGE_HTML=${RINGWARD_PAGE_HTML}
          -DPAGE_OUT=${RINGWARD_PAGE_CPP} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${page_parts} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Building the configuration page into page.cpp"
  VERBATIM)
