# mirel_library(<target> <dir> [SHARED] [EXCLUDE regex...]): a library of
# every source below <dir>. Sources are globbed so that adding a unit needs no
# edit here; a folder without any source is an error, not an empty library.
function(mirel_library target dir)
  cmake_parse_arguments(ARG "SHARED" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${dir}/*.cpp ${dir}/*.c ${dir}/*.h ${dir}/*.qrc)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  set(code ${srcs})
  list(FILTER code INCLUDE REGEX "\\.(cpp|c)$")
  if(NOT code)
    message(FATAL_ERROR "${target}: no sources in ${dir}")
  endif()
  if(ARG_SHARED)
    add_library(${target} SHARED ${srcs})
  else()
    add_library(${target} STATIC ${srcs})
  endif()
  target_include_directories(${target} PUBLIC ${dir})
endfunction()

# mirel_test(<name> [LIBS ...] [SOURCES ...] [PROPERTIES ...] [ROOT filter]):
# one GoogleTest program of every *.cpp in the current folder (or SOURCES),
# discovered by CTest. ROOT is the gtest filter of its cases that need root
# (network namespaces, tunnels, other users), "*" for all of them: they get
# the CTest label "root", so that `ctest -LE root` is a run without privileges.
function(mirel_test name)
  cmake_parse_arguments(ARG "" "ROOT" "LIBS;SOURCES;PROPERTIES" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE mirel_test_support ${ARG_LIBS})
  # Only one ENVIRONMENT entry survives test discovery (the list is flattened
  # into the property pairs), so the folders are compiled into the test
  # support library instead.
  set(env ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  if(NOT ARG_ROOT)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${env} ${ARG_PROPERTIES})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_ROOT}"
    PROPERTIES ${env} LABELS root ${ARG_PROPERTIES})
  if(NOT ARG_ROOT STREQUAL "*")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_ROOT}"
      PROPERTIES ${env} ${ARG_PROPERTIES})
  endif()
endfunction()
