# Arrow C++ and Parquet C++ as the pinned pyarrow wheel ships them: headers
# under pyarrow/include, libarrow.so.2600 and libparquet.so.2600 beside the
# package. Declares the IMPORTED targets dizidoda::arrow and dizidoda::parquet
# and DIZIDODA_PYARROW_DIR, the folder holding both libraries.
set(DIZIDODA_PYARROW_VERSION 26.0.1)
set(DIZIDODA_PYARROW_SOVERSION 2600)

if(NOT Python_EXECUTABLE)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)
endif()
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
          "import pyarrow as p; print(p.__version__); print(p.get_include()); print(p.get_library_dirs()[0])"
  OUTPUT_VARIABLE pyarrow_out ERROR_VARIABLE pyarrow_err RESULT_VARIABLE pyarrow_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow==${DIZIDODA_PYARROW_VERSION} is needed in ${Python_EXECUTABLE}: ${pyarrow_err}")
endif()
string(REPLACE "\n" ";" pyarrow_out "${pyarrow_out}")
list(GET pyarrow_out 0 pyarrow_version)
list(GET pyarrow_out 1 pyarrow_include)
list(GET pyarrow_out 2 DIZIDODA_PYARROW_DIR)
if(NOT pyarrow_version STREQUAL DIZIDODA_PYARROW_VERSION)
  message(FATAL_ERROR "pyarrow ${pyarrow_version} found in ${Python_EXECUTABLE}, ${DIZIDODA_PYARROW_VERSION} needed")
endif()

foreach(lib arrow parquet)
  set(path ${DIZIDODA_PYARROW_DIR}/lib${lib}.so.${DIZIDODA_PYARROW_SOVERSION})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "pyarrow ${pyarrow_version} lacks ${path}")
  endif()
  add_library(dizidoda::${lib} SHARED IMPORTED GLOBAL)
  set_target_properties(dizidoda::${lib} PROPERTIES IMPORTED_LOCATION ${path}
                                                    INTERFACE_INCLUDE_DIRECTORIES ${pyarrow_include})
endforeach()
set_target_properties(dizidoda::parquet PROPERTIES INTERFACE_LINK_LIBRARIES dizidoda::arrow)
message(STATUS "Arrow C++ and Parquet C++ of pyarrow ${pyarrow_version} in ${DIZIDODA_PYARROW_DIR}")
