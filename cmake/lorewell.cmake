# lorewell_library(<package> [SOURCES files...] [EXCLUDE files...] [DEPS targets...])
#   One static library per package directory, built from every .cpp file in it (or from
#   SOURCES, or from every file but those EXCLUDEd when one directory holds two libraries).
#   Headers are included as "<package>/<file>.h" from src/.
function(lorewell_library pkg)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(excluded ${ARG_EXCLUDE})
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
    endforeach()
  endif()
  if(srcs)
    add_library(lorewell_${pkg} STATIC ${srcs})
    target_include_directories(lorewell_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(lorewell_${pkg} PUBLIC ${ARG_DEPS})
    if(LOREWELL_WERROR)
      target_compile_options(lorewell_${pkg} PRIVATE -Werror)
    endif()
  else()
    add_library(lorewell_${pkg} INTERFACE)
    target_include_directories(lorewell_${pkg} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(lorewell_${pkg} INTERFACE ${ARG_DEPS})
  endif()
  add_library(lorewell::${pkg} ALIAS lorewell_${pkg})
endfunction()

# lorewell_test(<name> [SOURCES files...] [LIBS targets...])
#   One GoogleTest executable; without SOURCES it takes every .cpp file of the directory.
function(lorewell_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} lorewell_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # Test tables name only the fields that matter (designated initializers).
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  # Under the sanitizers GCC 12 reports std::regex's own std::function members as maybe
  # uninitialized wherever a test uses <regex>: noise from the library, not the test.
  if(LOREWELL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
  target_compile_definitions(${name} PRIVATE
    LOREWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LOREWELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
