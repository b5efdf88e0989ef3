# One precompiled header (Asio, Boost.JSON, the standard library) built once and
# reused by every target through tavlo_use_pch().
add_library(tavlo_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(tavlo_pch PUBLIC tavlo_flags Boost::headers Boost::json)
target_precompile_headers(tavlo_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

# tavlo_flags is linked as a build-only requirement so that it never reaches the
# installed package.
function(tavlo_use_pch target)
  target_precompile_headers(${target} REUSE_FROM tavlo_pch)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:tavlo_flags>)
endfunction()
