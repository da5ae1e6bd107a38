# lorewell_library(<package> [SOURCES files...] [EXCLUDE files...] [DEPS targets...])
#   One static library per package directory, built from every .cpp file in it (or from
#   SOURCES, or from every file but those EXCLUDEd when one directory holds two libraries).
#   Headers are included as "<folder>/<file>.h".
#
#   A library's include path holds only what it uses: its own folder and the folders of the
#   libraries it names in DEPS, each reached through an include root of its own
#   (build/include/<folder>/<folder> links to src/<folder>), never all of src/. A DEPS entry of
#   ours is PUBLIC when a header of this library includes that library's headers, so that
#   who includes this header can compile it, and PRIVATE otherwise: it is then on this
#   library's include path alone, not on that of whoever links it.
function(lorewell_library pkg)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
    set(headers "")
    foreach(source ${ARG_SOURCES})
      get_filename_component(stem ${source} NAME_WE)
      list(APPEND stems ${stem})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.h)
        list(APPEND headers ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.h)
      endif()
    endforeach()
    list(JOIN stems "|" alternatives)
    set(own_headers "#include \"${folder}/(${alternatives})\\.h\"")
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(excluded ${ARG_EXCLUDE})
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
      get_filename_component(stem ${excluded} NAME_WE)
      list(REMOVE_ITEM headers ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.h)
    endforeach()
    set(own_headers "#include \"${folder}/")
  endif()

  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  endif()

  set(header_text "")
  foreach(header ${headers})
    file(READ ${header} text)
    string(APPEND header_text "${text}")
  endforeach()
  set(public "")
  set(private "")
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^lorewell::")
      get_target_property(pattern ${dep} LOREWELL_HEADERS)
      if(header_text MATCHES "${pattern}")
        list(APPEND public ${dep})
      else()
        list(APPEND private ${dep})
      endif()
    else()
      list(APPEND public ${dep})
    endif()
  endforeach()

  if(srcs)
    add_library(lorewell_${pkg} STATIC ${srcs})
    target_include_directories(lorewell_${pkg} PUBLIC ${root} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(lorewell_${pkg} PUBLIC ${public} PRIVATE ${private})
    if(LOREWELL_WERROR)
      target_compile_options(lorewell_${pkg} PRIVATE -Werror)
    endif()
  else()
    add_library(lorewell_${pkg} INTERFACE)
    target_include_directories(lorewell_${pkg} INTERFACE ${root})
    target_link_libraries(lorewell_${pkg} INTERFACE ${ARG_DEPS})
  endif()
  # What an include of this library's headers looks like, for the libraries that link it.
  set_target_properties(lorewell_${pkg} PROPERTIES LOREWELL_HEADERS "${own_headers}")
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
  # A suite may look inside any package: the include rule is the libraries'.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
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
