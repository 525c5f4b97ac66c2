# A program or library that links a changed shared library of ours is not
# linked again: it finds the new one when it starts.
set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
# gold links the programs and their debug information in a fraction of the
# default linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold MIREL_LINKER_GOLD)
if(MIREL_LINKER_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

# mirel_library(<target> <dir> [SHARED | EXECUTABLE] [FOLDERS sub...] [UNITS unit...]
#               [EXCLUDE regex...] [WITHOUT target...]): a library (static unless SHARED)
# or a program of every source below <dir>, or of those below the FOLDERS of <dir> and of the UNITS
# (a path below <dir> without extension: its .h and .cpp). Sources are globbed
# so that adding a unit needs no edit here; a folder without any source is an
# error, not an empty library. WITHOUT leaves out what those libraries hold.
function(mirel_library target dir)
  cmake_parse_arguments(ARG "SHARED;EXECUTABLE" "" "EXCLUDE;FOLDERS;UNITS;WITHOUT" ${ARGN})
  if(NOT ARG_FOLDERS AND NOT ARG_UNITS)
    set(ARG_FOLDERS .)
  endif()
  set(srcs)
  foreach(folder IN LISTS ARG_FOLDERS)
    cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE at)
    string(REGEX REPLACE "/$" "" at "${at}")
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${at}/*.cpp ${at}/*.c ${at}/*.h ${at}/*.qrc)
    list(APPEND srcs ${found})
  endforeach()
  foreach(unit IN LISTS ARG_UNITS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/${unit}.cpp ${dir}/${unit}.h)
    if(NOT found)
      message(FATAL_ERROR "${target}: no unit ${unit} in ${dir}")
    endif()
    list(APPEND srcs ${found})
  endforeach()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  foreach(other IN LISTS ARG_WITHOUT)
    get_target_property(held ${other} SOURCES)
    list(REMOVE_ITEM srcs ${held})
  endforeach()
  set(code ${srcs})
  list(FILTER code INCLUDE REGEX "\\.(cpp|c)$")
  if(NOT code)
    message(FATAL_ERROR "${target}: no sources in ${dir}")
  endif()
  if(ARG_EXECUTABLE)
    add_executable(${target} ${srcs})
    target_include_directories(${target} PRIVATE ${dir})
    return()
  endif()
  if(ARG_SHARED)
    add_library(${target} SHARED ${srcs})
  else()
    add_library(${target} STATIC ${srcs})
  endif()
  target_include_directories(${target} PUBLIC ${dir})
endfunction()

# mirel_test(<name> [CORE] [ROOT] [LIBS ...] [SOURCES ...] [PROPERTIES ...]):
# one GoogleTest program of every *.cpp in the current folder (or SOURCES),
# discovered by CTest. CORE: its entry point makes no QApplication, so that a
# program of the client's core links without widgets. ROOT: every case needs
# root (network namespaces, tunnels, other users); in a program where only
# some do, those are written ROOT_TEST / ROOT_TEST_F (tests/support/rootTest.h).
# Either way they get the CTest label "root", so that `ctest -LE root` is a run
# without privileges.
function(mirel_test name)
  cmake_parse_arguments(ARG "CORE;ROOT" "" "LIBS;SOURCES;PROPERTIES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  add_executable(${name} ${srcs})
  if(ARG_CORE)
    target_link_libraries(${name} PRIVATE mirel_test_main_core ${ARG_LIBS})
  else()
    target_link_libraries(${name} PRIVATE mirel_test_main ${ARG_LIBS})
  endif()
  # Only one ENVIRONMENT entry survives test discovery (the list is flattened
  # into the property pairs), so the folders are compiled into the test
  # support library instead.
  set(env ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(ARG_ROOT)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${env} LABELS root ${ARG_PROPERTIES})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${env} ${ARG_PROPERTIES})
  # Read when CTest reads the cases: an edit of a source needs no new configure.
  list(TRANSFORM srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set(labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_root_labels.cmake)
  file(CONFIGURE OUTPUT ${labels} CONTENT
    "set(mirel_program ${name})\nset(mirel_sources \"${srcs}\")\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/rootLabels.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
endfunction()
