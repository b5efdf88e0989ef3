# Install rules and the CMake package `tavlo_datastore`.
#
# Every installable library joins one export set through tavlo_export(); the
# package config written by tavlo_install_package() imports them under the
# namespace tavlo:: and accepts the component names (`core` and one per built back
# end) in find_package(tavlo_datastore COMPONENTS ...). The build-only targets
# (tavlo_flags, tavlo_pch) stay out of the export set: the libraries reach them
# through $<BUILD_INTERFACE:...> only.
#
# Headers: src/tavlo_datastore/ without internal/, *_internal.hpp and the folders
# of switched-off back ends, the generated headers, and the two sibling libraries.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAVLO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavlo_datastore)

# Builds every installable library and nothing else (scripts/check-install.sh).
add_custom_target(tavlo_libraries)

# tavlo_export(<target> [COMPONENT <name>]): installs <target> into the export
# set; COMPONENT names it as a component of the package.
function(tavlo_export target)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  install(TARGETS ${target} EXPORT tavlo_datastoreTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    add_dependencies(tavlo_libraries ${target})
  endif()
  if(ARG_COMPONENT)
    set_property(GLOBAL APPEND PROPERTY TAVLO_PACKAGE_COMPONENTS ${ARG_COMPONENT})
  endif()
endfunction()

# Called once, after every library and back end is defined: headers, export file,
# package config and version file.
function(tavlo_install_package)
  get_property(_backends GLOBAL PROPERTY TAVLO_BACKENDS)
  get_property(_built GLOBAL PROPERTY TAVLO_BUILT_BACKENDS)
  set(_excluded PATTERN "internal" EXCLUDE PATTERN "*_internal.hpp" EXCLUDE)
  set(TAVLO_SWITCHED_OFF_BACKENDS)
  set(TAVLO_BACKEND_DEPENDENCIES "")
  get_property(_others GLOBAL PROPERTY TAVLO_OTHER_COMPONENTS)
  get_property(_built_others GLOBAL PROPERTY TAVLO_BUILT_OTHER_COMPONENTS)
  list(APPEND _backends ${_others})
  list(APPEND _built ${_built_others})
  foreach(_name IN LISTS _backends)
    if(_name IN_LIST _built)
      get_property(_lines GLOBAL PROPERTY TAVLO_BACKEND_DEPENDENCIES_${_name})
      string(APPEND TAVLO_BACKEND_DEPENDENCIES "  # Component ${_name}\n${_lines}")
    else()
      # The back end's folder and its package header beside it, and the headers
      # the component claims in other package folders.
      list(APPEND _excluded REGEX "/data_store/${_name}(/.*|\\.hpp)?$" EXCLUDE)
      get_property(_headers GLOBAL PROPERTY TAVLO_COMPONENT_HEADERS_${_name})
      foreach(_header IN LISTS _headers)
        file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR}/src ${_header})
        # Source paths hold only letters, digits, "_", "/" and ".".
        string(REPLACE "." "\\." _pattern "${_relative}")
        list(APPEND _excluded REGEX "/${_pattern}$" EXCLUDE)
      endforeach()
      string(TOUPPER "TAVLO_WITH_${_name}" _option)
      list(APPEND TAVLO_SWITCHED_OFF_BACKENDS "${_name}=${_option}")
    endif()
  endforeach()

  # Folders of libraries that a component's switch left out (data_store/_elastic_core).
  get_property(_unbuilt GLOBAL PROPERTY TAVLO_UNBUILT_HEADER_DIRS)
  foreach(_dir IN LISTS _unbuilt)
    list(APPEND _excluded REGEX "/${_dir}(/.*)?$" EXCLUDE)
  endforeach()

  install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/tavlo_datastore
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp" ${_excluded})
  install(FILES ${CMAKE_SOURCE_DIR}/src/tavlo_datastore.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES
    ${CMAKE_BINARY_DIR}/generated/tavlo_datastore/build_config.hpp
    ${CMAKE_BINARY_DIR}/generated/tavlo_datastore/build_backends.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavlo_datastore)
  foreach(lib IN ITEMS tavlo_core tavlo_inference)
    install(DIRECTORY ${CMAKE_SOURCE_DIR}/libs/${lib}/include/
      DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
      FILES_MATCHING PATTERN "*.hpp")
  endforeach()

  install(EXPORT tavlo_datastoreTargets
    NAMESPACE tavlo::
    DESTINATION ${TAVLO_INSTALL_CMAKEDIR})

  get_property(TAVLO_PACKAGE_COMPONENTS GLOBAL PROPERTY TAVLO_PACKAGE_COMPONENTS)
  configure_package_config_file(
    ${CMAKE_SOURCE_DIR}/cmake/tavlo_datastoreConfig.cmake.in
    ${CMAKE_BINARY_DIR}/tavlo_datastoreConfig.cmake
    INSTALL_DESTINATION ${TAVLO_INSTALL_CMAKEDIR})
  write_basic_package_version_file(
    ${CMAKE_BINARY_DIR}/tavlo_datastoreConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMinorVersion)
  install(FILES
    ${CMAKE_BINARY_DIR}/tavlo_datastoreConfig.cmake
    ${CMAKE_BINARY_DIR}/tavlo_datastoreConfigVersion.cmake
    DESTINATION ${TAVLO_INSTALL_CMAKEDIR})
endfunction()
