# Back ends: one folder src/tavlo_datastore/data_store/<name>/ each, declared by
# one call in that folder's CMakeLists.txt:
#
#   tavlo_backend(<name> OPTION TAVLO_WITH_<NAME>
#                 [DEPS <link targets>...]
#                 [PACKAGES "<find_package arguments>"...])
#
# declares the option TAVLO_WITH_<NAME> (ON by default). When it is ON:
#  - each PACKAGES entry is found now (find_package(<entry> REQUIRED), the entry split
#    at blanks: "PostgreSQL 15") and becomes an entry of the installed package's
#    dependencies (found as find_dependency() finds them), so a consumer finds what
#    the back end links;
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

# Code of a component that lies outside its data_store/<name>/ folder (the older
# stores, caches and graph stores of a back end live in their own packages), and
# components that are not back ends at all, are declared from the package folder's
# own CMakeLists.txt (src/tavlo_datastore/<package>/CMakeLists.txt, read before the
# back ends):
#
#   tavlo_component_sources(<component> GLOBS <patterns under src/tavlo_datastore/>...
#                           [DEPS <link targets>...])
#
# claims the matching .cpp and .hpp files for <component> (a back end such as
# chroma, or a component of tavlo_component()). The claimed .cpp files never join a
# core library's glob (tavlo_library() leaves them out); when the component is built
# they are compiled into tavlo_ds_<component>, linked privately with DEPS; when it is
# switched off they are not compiled and its claimed headers are not installed.
#
#   tavlo_component(<name> OPTION TAVLO_WITH_<NAME> [DEPS <targets>...]
#                   [PACKAGES "<find_package arguments>"...])
#
# declares a component that is not a back end (no data_store/<name>/ folder, no
# factory row): the option (ON by default), the library tavlo_ds_<name> of the
# sources claimed for it over the core, the package component <name>, its switch in
# the generated build_config.hpp and its package dependencies, as for a back end.
# Its tests (tests/<name>/, tests/integration/<name>/) are skipped when it is off.

# Components to build: TAVLO_COMPONENTS names them, separated by "," or ";"
# (-DTAVLO_COMPONENTS=in_memory,redis), and sets every switch TAVLO_WITH_<NAME>: ON for
# the named ones and for what they need (_TAVLO_COMPONENT_NEEDS), OFF for the others.
# `core` is always built and may be named. Empty (the default), the switches decide,
# each ON unless given OFF. A name that is no component fails the configure with the
# list of the components.
set(TAVLO_COMPONENTS "" CACHE STRING
  "Components to build, e.g. in_memory,redis (empty: every TAVLO_WITH_<NAME> switch decides)")
# <component>=<component it is built on>.
set(_TAVLO_COMPONENT_NEEDS postgres=sql opensearch=elasticsearch object_storage=file_system celery=redis)

# The named components and what they need, in TAVLO_REQUESTED_COMPONENTS (empty when
# TAVLO_COMPONENTS is), and every switch already in the cache set to match, before any
# folder reads one. The switches of components configured for the first time are set
# where they are declared (_tavlo_switch).
function(tavlo_resolve_components)
  string(REPLACE "," ";" _named "${TAVLO_COMPONENTS}")
  set(_requested)
  foreach(_name IN LISTS _named)
    string(STRIP "${_name}" _name)
    if(NOT _name STREQUAL "")
      list(APPEND _requested ${_name})
    endif()
  endforeach()
  set(_added TRUE)
  while(_added)
    set(_added FALSE)
    foreach(_need IN LISTS _TAVLO_COMPONENT_NEEDS)
      string(REPLACE "=" ";" _pair "${_need}")
      list(GET _pair 0 _name)
      list(GET _pair 1 _base)
      if(_name IN_LIST _requested AND NOT _base IN_LIST _requested)
        list(APPEND _requested ${_base})
        message(STATUS "tavlo_datastore: ${_name} is built on ${_base}, which is built too")
        set(_added TRUE)
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES _requested)
  set_property(GLOBAL PROPERTY TAVLO_REQUESTED_COMPONENTS ${_requested})
  if(NOT _requested)
    return()
  endif()
  get_cmake_property(_cached CACHE_VARIABLES)
  foreach(_variable IN LISTS _cached)
    if(_variable MATCHES "^TAVLO_WITH_(.+)$" AND NOT _variable STREQUAL "TAVLO_WITH_KG")
      string(TOLOWER "${CMAKE_MATCH_1}" _name)
      _tavlo_switch(${_variable} ${_name} "")
    endif()
  endforeach()
  foreach(_name IN LISTS _requested)
    string(TOUPPER "TAVLO_WITH_${_name}" _option)
    if(NOT _name STREQUAL "core")
      set(${_option} ON CACHE BOOL "Build the ${_name} component" FORCE)
    endif()
  endforeach()
endfunction()

# tavlo_component_wanted(<name> <out>): whether component <name> is built, for code read
# before the component declares itself: a member of TAVLO_COMPONENTS when that names
# components, else its switch, ON when not set yet.
function(tavlo_component_wanted name out)
  get_property(_requested GLOBAL PROPERTY TAVLO_REQUESTED_COMPONENTS)
  string(TOUPPER "TAVLO_WITH_${name}" _option)
  if(_requested)
    if(name IN_LIST _requested)
      set(${out} ON PARENT_SCOPE)
    else()
      set(${out} OFF PARENT_SCOPE)
    endif()
  elseif(DEFINED ${_option})
    set(${out} ${${_option}} PARENT_SCOPE)
  else()
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

# Declares the switch OPTION of component NAME: set from TAVLO_COMPONENTS when it names
# components, else an option, ON by default.
function(_tavlo_switch option name help)
  get_property(_requested GLOBAL PROPERTY TAVLO_REQUESTED_COMPONENTS)
  if(NOT help)
    set(help "Build the ${name} component")
  endif()
  if(_requested)
    tavlo_component_wanted(${name} _on)
    set(${option} ${_on} CACHE BOOL "${help}" FORCE)
  else()
    option(${option} "${help}" ON)
  endif()
endfunction()

function(tavlo_backend name)
  cmake_parse_arguments(ARG "" "OPTION" "DEPS;PACKAGES" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tavlo_backend(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  string(TOUPPER "TAVLO_WITH_${name}" _option)
  if(NOT ARG_OPTION STREQUAL _option)
    message(FATAL_ERROR "tavlo_backend(${name}): the option must be named ${_option}")
  endif()
  _tavlo_switch(${_option} ${name} "Build the ${name} back end")
  set_property(GLOBAL APPEND PROPERTY TAVLO_BACKENDS ${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/provider.cpp)
    set_property(GLOBAL APPEND PROPERTY TAVLO_PROVIDER_BACKENDS ${name})
  endif()
  if(NOT ${_option})
    return()
  endif()

  _tavlo_component_packages(${name} ${ARG_PACKAGES})

  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  _tavlo_component_target(${name} "${_sources}" "${ARG_DEPS}")
  set_property(GLOBAL APPEND PROPERTY TAVLO_BUILT_BACKENDS ${name})
endfunction()

# The library tavlo_ds_<name>: SOURCES plus the sources claimed for the component,
# over the core; installed as the package component <name>.
function(_tavlo_component_target name sources deps)
  get_property(_claimed GLOBAL PROPERTY TAVLO_COMPONENT_SOURCES_${name})
  get_property(_claimed_deps GLOBAL PROPERTY TAVLO_COMPONENT_DEPS_${name})
  set(_target tavlo_ds_${name})
  add_library(${_target} STATIC ${sources} ${_claimed})
  target_link_libraries(${_target} PUBLIC tavlo_ds_core PRIVATE ${deps} ${_claimed_deps})
  tavlo_use_pch(${_target})
  tavlo_export(${_target} COMPONENT ${name})
endfunction()

# find_package(<entry> REQUIRED) for each PACKAGES entry, and the entries of the
# installed package's dependency list for the component.
function(_tavlo_component_packages name)
  set(_dependencies)
  foreach(_package IN LISTS ARGN)
    separate_arguments(_arguments UNIX_COMMAND "${_package}")
    find_package(${_arguments} REQUIRED)
    string(APPEND _dependencies "  \"${_package}\"\n")
  endforeach()
  set_property(GLOBAL PROPERTY TAVLO_BACKEND_DEPENDENCIES_${name} "${_dependencies}")
endfunction()

function(tavlo_component_sources component)
  cmake_parse_arguments(ARG "" "" "GLOBS;DEPS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_GLOBS)
    message(FATAL_ERROR "tavlo_component_sources(${component}): give GLOBS <patterns> [DEPS <targets>]")
  endif()
  foreach(_glob IN LISTS ARG_GLOBS)
    file(GLOB _files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/tavlo_datastore/${_glob})
    foreach(_file IN LISTS _files)
      if(_file MATCHES "\\.cpp$")
        set_property(GLOBAL APPEND PROPERTY TAVLO_COMPONENT_SOURCES_${component} ${_file})
        set_property(GLOBAL APPEND PROPERTY TAVLO_CLAIMED_SOURCES ${_file})
      elseif(_file MATCHES "\\.hpp$")
        set_property(GLOBAL APPEND PROPERTY TAVLO_COMPONENT_HEADERS_${component} ${_file})
      endif()
    endforeach()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TAVLO_COMPONENT_DEPS_${component} ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TAVLO_CLAIMING_COMPONENTS ${component})
endfunction()

function(tavlo_component name)
  cmake_parse_arguments(ARG "" "OPTION" "DEPS;PACKAGES" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tavlo_component(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  string(TOUPPER "TAVLO_WITH_${name}" _option)
  if(NOT ARG_OPTION STREQUAL _option)
    message(FATAL_ERROR "tavlo_component(${name}): the option must be named ${_option}")
  endif()
  _tavlo_switch(${_option} ${name} "Build the ${name} component")
  set_property(GLOBAL APPEND PROPERTY TAVLO_OTHER_COMPONENTS ${name})
  if(NOT ${_option})
    return()
  endif()
  _tavlo_component_packages(${name} ${ARG_PACKAGES})
  # The target is made once every package folder has claimed its sources.
  set_property(GLOBAL PROPERTY TAVLO_COMPONENT_OWN_DEPS_${name} ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TAVLO_BUILT_OTHER_COMPONENTS ${name})
endfunction()

# Makes the libraries of the built tavlo_component()s; called once every package
# folder and back end is read. Also checks that every claim names a declared
# component.
function(tavlo_finish_components)
  get_property(_built GLOBAL PROPERTY TAVLO_BUILT_OTHER_COMPONENTS)
  foreach(_name IN LISTS _built)
    get_property(_deps GLOBAL PROPERTY TAVLO_COMPONENT_OWN_DEPS_${_name})
    _tavlo_component_target(${_name} "" "${_deps}")
  endforeach()
  get_property(_backends GLOBAL PROPERTY TAVLO_BACKENDS)
  get_property(_others GLOBAL PROPERTY TAVLO_OTHER_COMPONENTS)
  get_property(_claiming GLOBAL PROPERTY TAVLO_CLAIMING_COMPONENTS)
  foreach(_name IN LISTS _claiming)
    if(NOT _name IN_LIST _backends AND NOT _name IN_LIST _others)
      message(FATAL_ERROR "tavlo_component_sources(${_name}): no back end or component of that name")
    endif()
  endforeach()
  get_property(_requested GLOBAL PROPERTY TAVLO_REQUESTED_COMPONENTS)
  set(_unknown)
  foreach(_name IN LISTS _requested)
    if(NOT _name STREQUAL "core" AND NOT _name IN_LIST _backends AND NOT _name IN_LIST _others)
      list(APPEND _unknown ${_name})
    endif()
  endforeach()
  if(_unknown)
    set(_all core ${_backends} ${_others})
    list(JOIN _unknown ", " _unknown)
    list(JOIN _all ", " _all)
    message(FATAL_ERROR "TAVLO_COMPONENTS names no component ${_unknown}; the components are: ${_all}")
  endif()
endfunction()

# The targets of the built back ends, in declaration order (with OTHERS: and then of
# the built tavlo_component()s).
function(tavlo_built_backend_targets out)
  cmake_parse_arguments(ARG "OTHERS" "" "" ${ARGN})
  get_property(_built GLOBAL PROPERTY TAVLO_BUILT_BACKENDS)
  if(ARG_OTHERS)
    get_property(_others GLOBAL PROPERTY TAVLO_BUILT_OTHER_COMPONENTS)
    list(APPEND _built ${_others})
  endif()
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
  get_property(_others GLOBAL PROPERTY TAVLO_OTHER_COMPONENTS)
  foreach(_name IN LISTS _others)
    string(TOUPPER "TAVLO_WITH_${_name}" _option)
    if(${_option})
      string(APPEND TAVLO_BACKEND_SWITCHES "#define ${_option} 1\n")
    else()
      string(APPEND TAVLO_BACKEND_SWITCHES "#define ${_option} 0\n")
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.hpp.in
    ${CMAKE_BINARY_DIR}/generated/tavlo_datastore/build_config.hpp @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_backends.hpp.in
    ${CMAKE_BINARY_DIR}/generated/tavlo_datastore/build_backends.hpp @ONLY)
endfunction()
