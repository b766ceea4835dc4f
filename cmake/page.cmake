# The page, put together from web/src into one file: the markup of
# web/src/index.html, where
#   <link rel="stylesheet" href="F">   becomes one <style> holding F, and
#   a run of <script src="F"></script> lines becomes one classic <script>
#   holding each F in turn; a shader F (.vert or .frag) goes in as a string
#   constant named after it (particles.vert: PARTICLES_VERT).
# The result needs nothing else, so it also works opened as a file.
#
# In a CMakeLists.txt:
#   include(cmake/page.cmake)
#   stormtap_page(VAR)   # target "page"; VAR: <binary dir>/web/index.html
# As a script:
#   cmake -DSRC=web/src -DOUT=index.html -P page.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  # Reads part F of SRC into VAR, ending in a newline.
  function(page_read f var)
    if(NOT EXISTS ${SRC}/${f})
      message(FATAL_ERROR "${SRC}/index.html names ${f}, which is missing")
    endif()
    file(READ ${SRC}/${f} text)
    if(NOT text MATCHES "\n$")
      string(APPEND text "\n")
    endif()
    set(${var} "${text}" PARENT_SCOPE)
  endfunction()

  file(READ ${SRC}/index.html page)

  string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[^\"]+\">" links "${page}")
  foreach(link IN LISTS links)
    string(REGEX REPLACE ".*href=\"([^\"]+)\".*" "\\1" f "${link}")
    page_read(${f} css)
    if(css MATCHES "</[sS][tT][yY][lL][eE]")
      message(FATAL_ERROR "${f} would close its <style> early")
    endif()
    string(REPLACE "${link}" "<style>\n${css}</style>" page "${page}")
  endforeach()

  string(REGEX MATCHALL "(<script src=\"[^\"]+\"></script>\n)+" runs "${page}")
  foreach(run IN LISTS runs)
    string(REGEX MATCHALL "src=\"[^\"]+\"" srcs "${run}")
    set(script "")
    set(sep "")
    foreach(s IN LISTS srcs)
      string(REGEX REPLACE "src=\"(.*)\"" "\\1" f "${s}")
      page_read(${f} text)
      if(f MATCHES "\\.(vert|frag)$")
        # A template literal: the shader keeps its lines.
        string(REPLACE "\\" "\\\\" text "${text}")
        string(REPLACE "`" "\\`" text "${text}")
        string(REPLACE "\${" "\\\${" text "${text}")
        string(MAKE_C_IDENTIFIER "${f}" name)
        string(TOUPPER "${name}" name)
        set(text "const ${name} = `${text}`;\n")
      endif()
      if(text MATCHES "</[sS][cC][rR][iI][pP][tT]")
        message(FATAL_ERROR "${f} would close its <script> early")
      endif()
      string(APPEND script "${sep}// ==== ${f} ====\n${text}")
      set(sep "\n")
    endforeach()
    string(REPLACE "${run}" "<script>\n${script}</script>\n" page "${page}")
  endforeach()

  # Written only when it changes, whole and then renamed, so a server reading
  # the folder (-web) never sees half a page.
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
    if(old STREQUAL page)
      return()
    endif()
  endif()
  file(WRITE ${OUT}.tmp "${page}")
  file(RENAME ${OUT}.tmp ${OUT})
  return()
endif()

set(STORMTAP_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
get_filename_component(STORMTAP_PAGE_SRC ${CMAKE_CURRENT_LIST_DIR}/../web/src ABSOLUTE)

# Adds the target "page", which writes the page to <binary dir>/web/index.html,
# and sets VAR to that path.
function(stormtap_page var)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/web/index.html)
  file(GLOB parts CONFIGURE_DEPENDS ${STORMTAP_PAGE_SRC}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/web
    COMMAND ${CMAKE_COMMAND} -DSRC=${STORMTAP_PAGE_SRC} -DOUT=${out} -P ${STORMTAP_PAGE_SCRIPT}
    DEPENDS ${parts} ${STORMTAP_PAGE_SCRIPT}
    COMMENT "Putting the page together from web/src")
  add_custom_target(page ALL DEPENDS ${out})
  set(${var} ${out} PARENT_SCOPE)
endfunction()
