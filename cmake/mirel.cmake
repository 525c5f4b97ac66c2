# mirel_library(<target> <dir> [SHARED]): a library of every source below <dir>.
# Sources are globbed so that adding a unit needs no edit here; a folder without
# sources yet becomes an interface library so that dependants still configure.
function(mirel_library target dir)
  cmake_parse_arguments(ARG "SHARED" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${dir}/*.cpp ${dir}/*.c ${dir}/*.h ${dir}/*.qrc)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  set(has_code FALSE)
  foreach(s IN LISTS srcs)
    if(s MATCHES "\\.(cpp|c)$")
      set(has_code TRUE)
    endif()
  endforeach()
  if(has_code)
    if(ARG_SHARED)
      add_library(${target} SHARED ${srcs})
    else()
      add_library(${target} STATIC ${srcs})
    endif()
    target_include_directories(${target} PUBLIC ${dir})
    set(${target}_KIND PUBLIC PARENT_SCOPE)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir})
    set(${target}_KIND INTERFACE PARENT_SCOPE)
  endif()
endfunction()

# mirel_test(<name> LIBS ...): one GoogleTest program of every *.cpp in the
# current folder, discovered by CTest.
function(mirel_test name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;PROPERTIES" ${ARGN})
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${ARG_PROPERTIES})
endfunction()
