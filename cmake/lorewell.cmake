# lorewell_library(<package> [DEPS targets...])
#   One static library per package directory, built from every .cpp file in it.
#   Headers are included as "<package>/<file>.h" from src/.
function(lorewell_library pkg)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(lorewell_${pkg} STATIC ${srcs})
    target_include_directories(lorewell_${pkg} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(lorewell_${pkg} PUBLIC ${ARG_DEPS})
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
  target_compile_definitions(${name} PRIVATE
    LOREWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LOREWELL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
