# Compiler flags shared by every target. Every target must see the same flags
# so that the one precompiled header can be reused everywhere.
find_program(TAVLO_CCACHE ccache)
if(TAVLO_CCACHE)
  set(_ccache_env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
    # Objects with debug information hold the build folder, which ccache would hash
    # too: a fresh clone elsewhere (as CI makes) would then miss every object.
    CCACHE_NOHASHDIR=1)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${_ccache_env} ${TAVLO_CCACHE})
endif()

add_library(tavlo_flags INTERFACE)
target_compile_definitions(tavlo_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_compile_options(tavlo_flags INTERFACE -Wall -Wextra -Wpedantic -fpch-preprocess)
if(TAVLO_WERROR)
  target_compile_options(tavlo_flags INTERFACE -Werror)
endif()
if(TAVLO_SANITIZER STREQUAL "address")
  target_compile_options(tavlo_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(tavlo_flags INTERFACE -fsanitize=address,undefined)
  # The sanitizers' data makes each test program about 340 MB when it is linked as a
  # position-independent executable, a third of it relocations; without them the asan
  # build needs some 3 GB less disk, and links faster.
  target_link_options(tavlo_flags INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(TAVLO_SANITIZER STREQUAL "thread")
  # g++ 12 warns on Asio's fences under TSan, and at -O1 reports coroutine frames
  # as mismatched new/delete (a false positive).
  target_compile_options(tavlo_flags INTERFACE -fsanitize=thread -Wno-tsan -Wno-mismatched-new-delete)
  target_link_options(tavlo_flags INTERFACE -fsanitize=thread)
endif()
target_link_options(tavlo_flags INTERFACE -fuse-ld=gold)
