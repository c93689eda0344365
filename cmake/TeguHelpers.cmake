# tegu_library(<folder-name> [DEPS <targets>...])
# One static library per source folder: tegu_<name>, every .cpp/.h/.qrc of the folder
# (not its subfolders). Public include root is src/, so code includes "state/app_state.h".
function(tegu_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  add_library(tegu_${name} STATIC ${_srcs})
  target_include_directories(tegu_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tegu_${name} PUBLIC ${ARG_DEPS})
endfunction()

# tegu_add_test(<name> SOURCES <files>... LIBS <targets>... [LABELS <labels>...] [TIMEOUT s])
# A QtTest executable registered with CTest. Tests include "common/test_main.h"
# and end with TEGU_TEST_MAIN(Class) or TEGU_TEST_GUI_MAIN(Class), which give each
# run its own temporary HOME and XDG folders.
function(tegu_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Test)
  # Test code needs no heavy optimisation; -O1 roughly halves its compile time.
  target_compile_options(${name} PRIVATE -O1)
  target_compile_definitions(${name} PRIVATE
    TEGU_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TEGU_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    TEGU_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

# tegu_add_bench(<name> SOURCES <files>... LIBS <targets>...)
function(tegu_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
