# Build recipe shared by every target of the project: the warning and
# sanitizer flags, the export check and the function that makes an adapter.

# Warnings and sanitizers live on this target instead of global options, so
# that only the project's own targets get them.
add_library(tarvex_build_flags INTERFACE)
target_compile_options(tarvex_build_flags INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(TARVEX_WERROR)
  target_compile_options(tarvex_build_flags INTERFACE -Werror)
endif()
# Clang checks the lock annotations; a violation fails the build even without TARVEX_WERROR.
target_compile_options(tarvex_build_flags INTERFACE
  "$<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wthread-safety;-Werror=thread-safety>")

if(TARVEX_SANITIZE STREQUAL "asan")
  target_compile_options(tarvex_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tarvex_build_flags INTERFACE -fsanitize=address,undefined)
elseif(TARVEX_SANITIZE STREQUAL "tsan")
  target_compile_options(tarvex_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tarvex_build_flags INTERFACE -fsanitize=thread)
elseif(TARVEX_SANITIZE)
  message(FATAL_ERROR "TARVEX_SANITIZE must be empty, asan or tsan, not '${TARVEX_SANITIZE}'")
endif()

if(TARVEX_BUILD_FUZZ)
  # Coverage instrumentation for the library too, so libFuzzer sees inside it.
  target_compile_options(tarvex_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# tarvex_use_build_flags(TARGET...): every project target calls this once.
# BUILD_INTERFACE keeps the flags out of the installed package.
function(tarvex_use_build_flags)
  foreach(target ${ARGN})
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:tarvex_build_flags>)
  endforeach()
endfunction()

# tarvex_add_export_check(NAME TARGET HEADERS MACRO): a test that fails when the
# shared library TARGET exports a symbol that is not a function declared with
# MACRO in HEADERS (a folder or one file), or misses one of them.
function(tarvex_add_export_check name target headers macro)
  if(TARVEX_BUILD_TESTS)
    add_test(NAME ${name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-exports.sh $<TARGET_FILE:${target}> ${headers} ${macro})
    set_tests_properties(${name} PROPERTIES LABELS exports)
  endif()
endfunction()

# tarvex_install_pkgconfig(NAME name DESCRIPTION text LIBRARY name
#                          [REQUIRES module...] [REQUIRES_PRIVATE module...]
#                          [LIBS_PRIVATE flag...])
# Writes and installs lib/pkgconfig/NAME.pc for the library -lLIBRARY. Every
# folder is found from the file's own (${pcfiledir}), so that an installed
# tree can be moved. REQUIRES are the modules whose headers and libraries a
# user needs too; REQUIRES_PRIVATE and LIBS_PRIVATE what the library itself
# links, which only a static link needs.
function(tarvex_install_pkgconfig)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;DESCRIPTION;LIBRARY"
    "REQUIRES;REQUIRES_PRIVATE;LIBS_PRIVATE")
  if(NOT arg_NAME OR NOT arg_DESCRIPTION OR NOT arg_LIBRARY)
    message(FATAL_ERROR "tarvex_install_pkgconfig needs NAME, DESCRIPTION and LIBRARY")
  endif()
  set(pc_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH to_prefix ${pc_dir} ${CMAKE_INSTALL_PREFIX})
  file(RELATIVE_PATH to_libdir ${pc_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
  file(RELATIVE_PATH to_includedir ${pc_dir} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
  foreach(path to_prefix to_libdir to_includedir)
    string(REGEX REPLACE "/$" "" ${path} "${${path}}")
  endforeach()
  set(lines
    "prefix=\${pcfiledir}/${to_prefix}"
    "exec_prefix=\${prefix}"
    "libdir=\${pcfiledir}/${to_libdir}"
    "includedir=\${pcfiledir}/${to_includedir}"
    ""
    "Name: ${arg_NAME}"
    "Description: ${arg_DESCRIPTION}"
    "Version: ${PROJECT_VERSION}")
  if(arg_REQUIRES)
    list(JOIN arg_REQUIRES ", " requires)
    list(APPEND lines "Requires: ${requires}")
  endif()
  if(arg_REQUIRES_PRIVATE)
    list(JOIN arg_REQUIRES_PRIVATE ", " requires_private)
    list(APPEND lines "Requires.private: ${requires_private}")
  endif()
  list(APPEND lines "Libs: -L\${libdir} -l${arg_LIBRARY}")
  if(arg_LIBS_PRIVATE)
    list(JOIN arg_LIBS_PRIVATE " " libs_private)
    list(APPEND lines "Libs.private: ${libs_private}")
  endif()
  list(APPEND lines "Cflags: -I\${includedir}" "")
  list(JOIN lines "\n" text)
  set(file ${PROJECT_BINARY_DIR}/pkgconfig/${arg_NAME}.pc)
  file(WRITE ${file}.in "${text}")
  configure_file(${file}.in ${file} COPYONLY)
  install(FILES ${file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# tarvex_add_adapter(NAME name SOURCES file...
#                    [PUBLIC_LIBRARIES target...] [PRIVATE_LIBRARIES target...]
#                    [DEPENDENCY find_package arguments...]
#                    [DESCRIPTION text] [PKGCONFIG_REQUIRES_PRIVATE module...])
# Makes the host adapter NAME from the current folder, which holds
# include/tarvex/NAME.h and the SOURCES:
#   target tarvex_NAME (alias tarvex::NAME), library libtarvex-NAME.so;
#   TARVEX_<NAME>_BUILDING_LIBRARY defined while it is built, which makes the
#   header's TARVEX_<NAME>_EXPORT mark functions for export;
#   a version script that lets only tarvex_NAME_* functions out;
#   the test NAME_exported_symbols;
#   the package component NAME (find_package(tarvex COMPONENTS NAME)), which
#   finds DEPENDENCY first: name only what a user's link needs (the
#   PUBLIC_LIBRARIES), since the shared library brings its private ones;
#   the pkg-config module tarvex-NAME (described by DESCRIPTION), which
#   requires tarvex and, privately, PKGCONFIG_REQUIRES_PRIVATE.
function(tarvex_add_adapter)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;DESCRIPTION"
    "SOURCES;PUBLIC_LIBRARIES;PRIVATE_LIBRARIES;DEPENDENCY;PKGCONFIG_REQUIRES_PRIVATE")
  if(NOT arg_NAME OR NOT arg_SOURCES)
    message(FATAL_ERROR "tarvex_add_adapter needs NAME and SOURCES")
  endif()
  set(name ${arg_NAME})
  string(TOUPPER ${name} upper)
  set(target tarvex_${name})
  set(header ${CMAKE_CURRENT_SOURCE_DIR}/include/tarvex/${name}.h)

  add_library(${target} SHARED ${arg_SOURCES})
  add_library(tarvex::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME tarvex-${name}
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  tarvex_use_build_flags(${target})
  target_compile_definitions(${target} PRIVATE TARVEX_${upper}_BUILDING_LIBRARY)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC tarvex ${arg_PUBLIC_LIBRARIES} PRIVATE ${arg_PRIVATE_LIBRARIES})

  # The version script also keeps the standard library's template symbols inside.
  set(map ${CMAKE_CURRENT_BINARY_DIR}/tarvex-${name}.map)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/adapter.map.in ${map} @ONLY)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  if(NOT TARVEX_BUILD_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})

  tarvex_add_export_check(${name}_exported_symbols ${target} ${header} TARVEX_${upper}_EXPORT)

  install(TARGETS ${target} EXPORT tarvex-${name}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvex)
  install(EXPORT tarvex-${name}Targets NAMESPACE tarvex:: FILE tarvex-${name}Targets.cmake
    DESTINATION ${TARVEX_CMAKE_DIR})
  # The component looks for its dependency quietly and says what is missing
  # itself, so that a missing optional component leaves the package found.
  if(arg_DEPENDENCY)
    list(JOIN arg_DEPENDENCY " " dependency)
    list(GET arg_DEPENDENCY 0 dependency_name)
    set(find_dependency "find_package(${dependency} QUIET)
if(NOT ${dependency_name}_FOUND)
  set(tarvex_${name}_NOT_FOUND_MESSAGE \"needs ${dependency}, which was not found\")
  return()
endif()")
  else()
    set(find_dependency "")
  endif()
  set(component ${CMAKE_CURRENT_BINARY_DIR}/tarvex-${name}-component.cmake)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/adapter-component.cmake.in ${component} @ONLY)
  install(FILES ${component} DESTINATION ${TARVEX_CMAKE_DIR})

  if(NOT arg_DESCRIPTION)
    set(arg_DESCRIPTION "The ${name} host adapter of tarvex")
  endif()
  tarvex_install_pkgconfig(NAME tarvex-${name}
    DESCRIPTION "${arg_DESCRIPTION}"
    LIBRARY tarvex-${name}
    REQUIRES tarvex
    REQUIRES_PRIVATE ${arg_PKGCONFIG_REQUIRES_PRIVATE})
endfunction()
