# The layering test: cmake -DROOT=<source dir> -DLAYERING=<file written by
# dizidoda_write_layering> -P check_layering.cmake
#
# Reads every source and header under src/ and tests/ and fails when
#  - a file of library L (src/L/ or its tests, tests/cpp/L/) includes a header
#    of a library L does not build on, directly or through others, or of the
#    binding module;
#  - a file includes an internal/ header of a library other than its own.
include(${LAYERING})
set(known ${LIBRARIES} dizidoda)

file(GLOB_RECURSE files LIST_DIRECTORIES false
     ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/src/*.h
     ${ROOT}/tests/*.cpp ${ROOT}/tests/*.hpp ${ROOT}/tests/*.h)

set(problems 0)
foreach(file IN LISTS files)
  file(RELATIVE_PATH rel ${ROOT} ${file})
  set(owner "")
  foreach(pattern "^src/([^/]+)/" "^tests/cpp/([^/]+)/")
    if(rel MATCHES "${pattern}" AND CMAKE_MATCH_1 IN_LIST LIBRARIES)
      set(owner ${CMAKE_MATCH_1})
    endif()
  endforeach()
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    if(NOT header MATCHES "^([^/]+)/")
      continue()
    endif()
    set(lib ${CMAKE_MATCH_1})
    if(NOT lib IN_LIST known OR lib STREQUAL owner)
      continue()
    endif()
    if(owner AND NOT lib IN_LIST CLOSURE_${owner})
      message(SEND_ERROR "${rel}: includes \"${header}\", but ${owner} does not build on ${lib}")
      math(EXPR problems "${problems} + 1")
    elseif(header MATCHES "/internal/")
      message(SEND_ERROR "${rel}: includes \"${header}\", a header internal to ${lib}")
      math(EXPR problems "${problems} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(problems EQUAL 0)
  message(STATUS "${count} files follow the layering")
endif()
