# tegu_library(<name> DEPS <targets>... [QML_MODULE] [QML_FILES <files>...] [RESOURCES <files>...]
#              [SINGLE_SOURCES])
# One static library per source folder: tegu_<name>, every .cpp/.h/.qrc of the folder
# (not its subfolders), linking exactly DEPS. Public include root is src/, so code
# includes "state/app_state.h". With QML_FILES (or QML_MODULE, for C++ types alone) the
# library is also the folder's QML module, Tegu.<Folder> ("views/group_chat" gives
# Tegu.Views.GroupChat), served from qrc:/qt/qml; whoever links tegu_<name>plugin has its
# types registered.
# With TEGU_UNITY_BUILD (the test command's build) the folder's sources compile in batches of
# several files; SINGLE_SOURCES keeps them one by one where file-local names still clash.
function(tegu_library name)
  cmake_parse_arguments(ARG "QML_MODULE;SINGLE_SOURCES" "" "DEPS;QML_FILES;RESOURCES" ${ARGN})
  if(NOT ARG_DEPS)
    message(FATAL_ERROR "tegu_library(${name}): name what it links with DEPS")
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  add_library(tegu_${name} STATIC ${_srcs})
  target_include_directories(tegu_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tegu_${name} PUBLIC ${ARG_DEPS})
  if(ARG_QML_FILES OR ARG_QML_MODULE)
    tegu_module_uri(_uri)
    qt_add_qml_module(tegu_${name}
      URI ${_uri}
      VERSION 1.0
      RESOURCE_PREFIX /qt/qml
      QML_FILES ${ARG_QML_FILES}
      RESOURCES ${ARG_RESOURCES})
  endif()
  if(TEGU_UNITY_BUILD AND NOT ARG_SINGLE_SOURCES)
    tegu_unity(tegu_${name})
  endif()
endfunction()

# tegu_unity(<target>): compile the target's sources in batches. Parsing the same Qt and project
# headers again for every file was most of a library's compile time. Each file's diagnostic tag
# (kTag, one per file) gets a name of its own within a batch.
function(tegu_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
    UNITY_BUILD_UNIQUE_ID TEGU_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#define TEGU_UNITY_JOIN2(a, b) a##b
#define TEGU_UNITY_JOIN(a, b) TEGU_UNITY_JOIN2(a, b)
#define kTag TEGU_UNITY_JOIN(kTag_, TEGU_UNITY_ID)"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTag")
endfunction()

# tegu_unity_generated_qml(<target>): a QML module made without tegu_library batches only the C++
# that Qt generates for it (each QML file's code lives in a namespace of its own).
function(tegu_unity_generated_qml target)
  tegu_unity(${target})
  get_target_property(_sources ${target} SOURCES)
  list(FILTER _sources EXCLUDE REGEX "(/\\.rcc/qmlcache/[^/]*_qml\\.cpp|_qmltyperegistrations\\.cpp)$")
  set_source_files_properties(${_sources} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# tegu_module_uri(<out-var>): the QML module name of the current source folder.
function(tegu_module_uri out)
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(_uri Tegu)
  string(REPLACE "/" ";" _parts "${_folder}")
  foreach(_part IN LISTS _parts)
    string(REPLACE "_" ";" _words "${_part}")
    set(_name "")
    foreach(_word IN LISTS _words)
      string(SUBSTRING "${_word}" 0 1 _first)
      string(SUBSTRING "${_word}" 1 -1 _rest)
      string(TOUPPER "${_first}" _first)
      string(APPEND _name "${_first}${_rest}")
    endforeach()
    string(APPEND _uri ".${_name}")
  endforeach()
  set(${out} ${_uri} PARENT_SCOPE)
endfunction()

# tegu_test_code_options(<target>): test code needs no heavy optimisation; -Og compiles a test in
# about half the time of -O2 (and a tenth less than -O1).
function(tegu_test_code_options target)
  target_compile_options(${target} PRIVATE -Og)
  tegu_without_debug_info(${target})
endfunction()

# tegu_test_pch_options(<target>): test programs share one precompiled header, which holds only if
# every macro its headers see is the same; QtTest's headers see two that name the test's own folders
# (only QFINDTESTDATA needs them, and the tests find their data through TEGU_TEST_DATA_DIR).
function(tegu_test_pch_options target)
  set_target_properties(${target} PROPERTIES QT_TESTCASE_BUILDDIR ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${target} PRIVATE -UQT_TESTCASE_SOURCEDIR)
endfunction()

# tegu_without_debug_info(<target>): in the RelWithDebInfo tree that scripts/run.sh and
# scripts/test.sh share, the application and its libraries keep full debug info for the
# debugger, and test and benchmark programs carry none: their failures are read from QtTest's
# messages and a crash's backtrace of function names, and copying the libraries' debug info
# into each of them was most of their link time (-g0 also takes a fifth off their compile).
# A sanitizer build keeps it, for the source lines of its reports.
function(tegu_without_debug_info target)
  if(TEGU_SANITIZE)
    return()
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g0>)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Wl,--strip-debug>)
  endif()
endfunction()

# tegu_add_test(<name> SOURCES <files>... LIBS <targets>... [LABELS <labels>...] [TIMEOUT s] [WEB_ENGINE]
#               [SCREEN WIDTHxHEIGHT])
# A QtTest executable registered with CTest. Tests include "common/test_main.h"
# and end with TEGU_TEST_MAIN(Class) or TEGU_TEST_GUI_MAIN(Class), which give each
# run its own temporary HOME and XDG folders. SCREEN: the size of its display's screen (else
# 1920x1080).
function(tegu_add_test name)
  cmake_parse_arguments(ARG "WEB_ENGINE" "TIMEOUT;SCREEN" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tegu_test_common Qt6::Test)
  tegu_test_code_options(${name})
  tegu_test_pch_options(${name})
  target_precompile_headers(${name} REUSE_FROM tegu_test_pch)
  tegu_test_moc(${name} ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE
    TEGU_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TEGU_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    TEGU_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # every test on an X display of its own: side by side on one, tests took each other's
  # clipboard, keyboard focus and pointer
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/own_display.sh $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(TEGU_SANITIZE)
    # The sanitizers make the window tests several times slower; the limit is for hangs.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  if(ARG_SCREEN)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT TEGU_TEST_SCREEN=${ARG_SCREEN})
  endif()
  if(TEGU_SANITIZE)
    # Any report fails the test; Qt's and the drivers' memory kept until exit is not a leak.
    set(_asan detect_leaks=0:abort_on_error=1)
    if(ARG_WEB_ENGINE)
      # The web engine library's own destructors free with a mismatched delete (not our
      # code, and not rebuilt here): that one check is off where a web engine is hosted.
      string(APPEND _asan :new_delete_type_mismatch=0)
    endif()
    # A test function may take as long as its test (QtTest's own limit is 300 s): the window
    # tests that start the application over a large store run for minutes here. It ends just
    # before ctest's limit, so that QtTest still says where it hung.
    math(EXPR _function_ms "(${ARG_TIMEOUT} - 30) * 1000")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      ASAN_OPTIONS=${_asan} UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 QTEST_FUNCTION_TIMEOUT=${_function_ms})
  endif()
endfunction()

# tegu_test_moc(<target> <sources>...): a test's QObject classes live in its .cpp, which includes
# its own "<name>.moc". moc runs on that file alone, without include folders: it needs none of
# the headers for these classes (the output is the same byte for byte), and AUTOMOC's own step
# per test (a CMake run scanning every header, plus an empty mocs_compilation.cpp compiled
# against the test's include folders) cost about a second a test.
function(tegu_test_moc target)
  set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
  set(_out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_moc)
  foreach(_src IN LISTS ARGN)
    if(NOT _src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(_abs ${_src} ABSOLUTE)
    get_filename_component(_base ${_src} NAME_WE)
    file(STRINGS ${_abs} _includes REGEX "^#include \"${_base}\\.moc\"")
    if(NOT _includes)
      continue()
    endif()
    add_custom_command(OUTPUT ${_out_dir}/${_base}.moc
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_out_dir}
      COMMAND Qt6::moc ${_abs} -o ${_out_dir}/${_base}.moc
      DEPENDS ${_abs} Qt6::moc
      COMMENT "moc ${_base}.cpp" VERBATIM)
    target_sources(${target} PRIVATE ${_out_dir}/${_base}.moc)
    set_source_files_properties(${_abs} PROPERTIES OBJECT_DEPENDS ${_out_dir}/${_base}.moc)
    target_include_directories(${target} PRIVATE ${_out_dir})
  endforeach()
endfunction()

# tegu_add_bench(<name> SOURCES <files>... LIBS <targets>...)
function(tegu_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(TEGU_BENCH_COMPILE_CHECK)
    # compiled for the warnings only, never linked. Not with the tests' precompiled header:
    # loading its 200 MB cost more than the few Qt headers a benchmark parses.
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  # no QObject classes of their own: AUTOMOC would only compile an empty file per program
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
  tegu_without_debug_info(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tegu_finish_targets(), called once every target exists:
# - every AUTOMOC target of the project runs moc through a wrapper that leaves out the
#   compiler's own include folders. moc reads every header it can find for the macros in it;
#   the standard library defines none moc needs (Qt's and ours stay visible), and reading it was
#   three quarters of each moc run, about 270 runs a build.
# - the code Qt generates for the QML modules (compiled QML, plugin and resource sources) is
#   built without debug info: nobody steps through it, and its debug info was a quarter of its
#   compile time.
# - with TEGU_UNITY_BUILD, a QML module made without tegu_library compiles its generated code in
#   batches.
function(tegu_finish_targets)
  get_target_property(_moc Qt6::moc IMPORTED_LOCATION)
  set(_skip "")
  foreach(_dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND _skip "    \"-I${_dir}\") ;;\n")
  endforeach()
  set(_wrapper ${CMAKE_BINARY_DIR}/tegu_moc)
  file(WRITE ${_wrapper}.new "#!/bin/sh\n# Made by tegu_moc_without_system_headers() in cmake/TeguHelpers.cmake.\n"
    "for arg do\n  shift\n  case \"$arg\" in\n${_skip}    *) set -- \"$@\" \"$arg\" ;;\n  esac\ndone\n"
    "exec \"${_moc}\" \"$@\"\n")
  file(CHMOD ${_wrapper}.new PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  file(RENAME ${_wrapper}.new ${_wrapper})
  set(_dirs ${PROJECT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_automoc ${_target} AUTOMOC)
      if(_automoc)
        set_target_properties(${_target} PROPERTIES AUTOMOC_EXECUTABLE ${_wrapper})
      endif()
      if(_target MATCHES "^tegu_.*(_qmlcache|plugin|plugin_init|_resources_[0-9]+)$")
        tegu_without_debug_info(${_target})
      endif()
      get_target_property(_uri ${_target} QT_QML_MODULE_URI)
      get_target_property(_unity ${_target} UNITY_BUILD)
      if(TEGU_UNITY_BUILD AND _uri AND NOT _unity)
        tegu_unity_generated_qml(${_target})
      endif()
    endforeach()
  endwhile()
endfunction()
