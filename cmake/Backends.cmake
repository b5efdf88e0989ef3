# Back ends: one folder src/tavlo_datastore/data_store/<name>/ each, declared by
# one call in that folder's CMakeLists.txt:
#
#   tavlo_backend(<name> OPTION TAVLO_WITH_<NAME>
#                 [DEPS <link targets>...]
#                 [PACKAGES "<find_package arguments>"...])
#
# declares the option TAVLO_WITH_<NAME> (ON by default). When it is ON:
#  - each PACKAGES entry is found now (find_package(<entry> REQUIRED), the entry split
#    at blanks: "PostgreSQL 15") and becomes a find_dependency line of the installed
#    package, so a consumer finds what the back end links;
#  - the folder's .cpp files become the static library tavlo_ds_<name> over the core
#    (tavlo_ds_core) and DEPS (private: no public header of a back end includes a
#    client library's header);
#  - the library is installed as the package component <name>
#    (find_package(tavlo_datastore COMPONENTS <name>));
#  - the generated header tavlo_datastore/build_config.hpp defines
#    TAVLO_WITH_<NAME> 1 and lists the back end in TAVLO_DATASTORE_BACKENDS, and in
#    TAVLO_DATASTORE_PROVIDERS when the folder has a provider.cpp (its row of the
#    build_data_store table, for the data store type spelled like <name> with "-" for
#    "_");
#  - the generated header tavlo_datastore/build_backends.hpp includes the folder's
#    data_store.hpp, if it has one, so that tavlo_datastore/data_store.hpp publishes
#    the store.
# When it is OFF, TAVLO_WITH_<NAME> is 0, the folder's headers are not installed, the
# test folders tests/<name>/ and tests/integration/<name>/ are skipped, and the
# factory answers its type with the "not available" error naming the option.
#
# The switches live in the generated header rather than in -D flags, so that every
# target keeps the flags of the one shared precompiled header.

function(tavlo_backend name)
  cmake_parse_arguments(ARG "" "OPTION" "DEPS;PACKAGES" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tavlo_backend(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  string(TOUPPER "TAVLO_WITH_${name}" _option)
  if(NOT ARG_OPTION STREQUAL _option)
    message(FATAL_ERROR "tavlo_backend(${name}): the option must be named ${_option}")
  endif()
  option(${_option} "Build the ${name} back end" ON)
  set_property(GLOBAL APPEND PROPERTY TAVLO_BACKENDS ${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/provider.cpp)
    set_property(GLOBAL APPEND PROPERTY TAVLO_PROVIDER_BACKENDS ${name})
  endif()
  if(NOT ${_option})
    return()
  endif()

  set(_dependencies)
  foreach(_package IN LISTS ARG_PACKAGES)
    separate_arguments(_arguments UNIX_COMMAND "${_package}")
    find_package(${_arguments} REQUIRED)
    string(APPEND _dependencies "find_dependency(${_package})\n")
  endforeach()
  set_property(GLOBAL PROPERTY TAVLO_BACKEND_DEPENDENCIES_${name} "${_dependencies}")

  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_target tavlo_ds_${name})
  add_library(${_target} STATIC ${_sources})
  target_link_libraries(${_target} PUBLIC tavlo_ds_core PRIVATE ${ARG_DEPS})
  tavlo_use_pch(${_target})
  tavlo_export(${_target} COMPONENT ${name})
  set_property(GLOBAL APPEND PROPERTY TAVLO_BUILT_BACKENDS ${name})
endfunction()

# The targets of the built back ends, in declaration order.
function(tavlo_built_backend_targets out)
  get_property(_built GLOBAL PROPERTY TAVLO_BUILT_BACKENDS)
  set(_targets)
  foreach(_name IN LISTS _built)
    list(APPEND _targets tavlo_ds_${_name})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# Writes the generated headers once every back end is declared.
function(tavlo_write_build_config)
  get_property(_backends GLOBAL PROPERTY TAVLO_BACKENDS)
  get_property(_providers GLOBAL PROPERTY TAVLO_PROVIDER_BACKENDS)
  set(TAVLO_BACKEND_SWITCHES "")
  set(TAVLO_BUILT_BACKENDS_X "")
  set(TAVLO_BUILT_PROVIDERS_X "")
  set(TAVLO_SWITCHED_OFF_PROVIDERS_X "")
  set(TAVLO_BACKEND_INCLUDES "")
  foreach(_name IN LISTS _backends)
    string(TOUPPER "TAVLO_WITH_${_name}" _option)
    string(REPLACE "_" "-" _type "${_name}")
    set(_provider FALSE)
    if(_name IN_LIST _providers)
      set(_provider TRUE)
    endif()
    if(${_option})
      string(APPEND TAVLO_BACKEND_SWITCHES "#define ${_option} 1\n")
      string(APPEND TAVLO_BUILT_BACKENDS_X " X(${_name})")
      if(_provider)
        string(APPEND TAVLO_BUILT_PROVIDERS_X " X(${_name})")
      endif()
      set(_header ${CMAKE_SOURCE_DIR}/src/tavlo_datastore/data_store/${_name}/data_store.hpp)
      if(EXISTS ${_header})
        string(APPEND TAVLO_BACKEND_INCLUDES "#include \"tavlo_datastore/data_store/${_name}/data_store.hpp\"\n")
      endif()
    else()
      string(APPEND TAVLO_BACKEND_SWITCHES "#define ${_option} 0\n")
      if(_provider)
        string(APPEND TAVLO_SWITCHED_OFF_PROVIDERS_X " X(\"${_type}\", \"${_option}\")")
      endif()
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in
    ${CMAKE_BINARY_DIR}/generated/tavlo_datastore/build_config.hpp @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_backends.hpp.in
    ${CMAKE_BINARY_DIR}/generated/tavlo_datastore/build_backends.hpp @ONLY)
endfunction()
