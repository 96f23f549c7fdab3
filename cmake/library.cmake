# The library list (cmake/libraries.cmake) and the functions that build it.

set(DIZIDODA_LIBRARIES "")

# dizidoda_declare_library(NAME DEPS...): NAME builds on DEPS, each declared
# before it (so the list cannot hold a cycle). Records NAME's direct and
# transitive dependencies.
function(dizidoda_declare_library name)
  if(name IN_LIST DIZIDODA_LIBRARIES)
    message(FATAL_ERROR "library ${name} is declared twice")
  endif()
  set(closure "")
  foreach(dep IN LISTS ARGN)
    if(NOT dep IN_LIST DIZIDODA_LIBRARIES)
      message(FATAL_ERROR "library ${name} builds on ${dep}, which is not declared before it")
    endif()
    list(APPEND closure ${dep} ${DIZIDODA_CLOSURE_${dep}})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set(DIZIDODA_DEPS_${name} "${ARGN}" PARENT_SCOPE)
  set(DIZIDODA_CLOSURE_${name} "${closure}" PARENT_SCOPE)
  set(DIZIDODA_LIBRARIES ${DIZIDODA_LIBRARIES} ${name} PARENT_SCOPE)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/libraries.cmake)

# dizidoda_add_libraries(): one add_subdirectory per declared library; a
# declared library without its folder is a configure error.
macro(dizidoda_add_libraries)
  foreach(lib IN LISTS DIZIDODA_LIBRARIES)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${lib}/CMakeLists.txt)
      message(FATAL_ERROR "library ${lib} is declared in cmake/libraries.cmake but src/${lib}/CMakeLists.txt is missing")
    endif()
    add_subdirectory(${PROJECT_SOURCE_DIR}/src/${lib})
  endforeach()
endmacro()

# dizidoda_library(NAME): the static library NAME from every source under
# src/NAME, linking the libraries it is declared to build on.
function(dizidoda_library name)
  if(NOT name IN_LIST DIZIDODA_LIBRARIES)
    message(FATAL_ERROR "library ${name} is not declared in cmake/libraries.cmake")
  endif()
  # A dependency named here would be silently dropped: cmake/libraries.cmake holds them all.
  if(ARGN)
    message(FATAL_ERROR "dizidoda_library(${name} ${ARGN}): dependencies are declared in cmake/libraries.cmake, not here")
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(DIZIDODA_DEPS_${name})
    target_link_libraries(${name} PUBLIC ${DIZIDODA_DEPS_${name}})
  endif()
endfunction()

# The layering as a script the include check reads at test time.
function(dizidoda_write_layering file)
  set(text "set(LIBRARIES \"${DIZIDODA_LIBRARIES}\")\n")
  foreach(lib IN LISTS DIZIDODA_LIBRARIES)
    string(APPEND text "set(CLOSURE_${lib} \"${DIZIDODA_CLOSURE_${lib}}\")\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
