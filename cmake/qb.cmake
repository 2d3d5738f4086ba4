# Layered libraries: one library (static, or shared with QB_SHARED_LAYERS) per folder of cmake/layers.txt (src/market -> qb_market,
# src/platform/net -> qb_platform_net). A library links only layers listed before its own.
file(STRINGS "${CMAKE_SOURCE_DIR}/cmake/layers.txt" QB_LAYERS REGEX "^[a-z]")
set(QB_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # gcc 12 at -O2 pairs Asio's coroutine frame operator new (aligned_alloc) with its operator delete
  # (free) wrongly and warns at every coroutine's closing brace (gcc PR 109224).
  list(APPEND QB_WARNINGS -Wno-mismatched-new-delete)
endif()
set(QB_LAYER_LIBS "")

# The heavy third-party headers nearly every source of ours includes, precompiled once (QB_PCH):
# the layer libraries share one, the test programs another (with GoogleTest).
set(QB_PCH_HEADERS
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <set> <sstream> <string>
  <string_view> <vector>
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h> <boost/system/system_error.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

# Layers whose code the tests spend little time in (sockets, Telegram, the user interface, program
# wiring, the order manager, the AI guard, accounting, the bot's commands) take QB_COLD_LAYER_OPTIONS
# on top of the build type's flags: the test build compiles them at -O0. The backtests run in
# frame, signals, backtest, market and runtime, which stay optimised.
set(QB_COLD_LAYER_OPTIONS "" CACHE STRING "Extra compile options of the layers in QB_COLD_LAYERS")
set(QB_COLD_LAYERS platform/net platform/exchange platform/telegram platform/yaml platform/dotenv platform/tts
                   platform/plot diagnostics telegram_bot app trading ai accounting bot)

# The layers reuse the precompiled header of an empty object library with the same flags (a
# shared layer's own <name>_EXPORTS definition would make its header unusable for the others);
# the cold layers one of their own, since a header precompiled at another -O level is not used.
function(qb_layer_pch name)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/${name}.cpp" CONTENT "// The layers' precompiled header.\n")
  add_library(${name} OBJECT "${CMAKE_BINARY_DIR}/${name}.cpp")
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${QB_SHARED_LAYERS})
  target_link_libraries(${name} PRIVATE qb_deps)
  target_compile_options(${name} PRIVATE ${QB_WARNINGS} ${ARGN})
  target_precompile_headers(${name} PRIVATE ${QB_PCH_HEADERS})
endfunction()
if(QB_PCH)
  qb_layer_pch(qb_layer_pch)
  if(QB_COLD_LAYER_OPTIONS)
    qb_layer_pch(qb_cold_layer_pch ${QB_COLD_LAYER_OPTIONS})
  endif()
endif()

# The sanitizer build compiles the layers below in units of QB_UNITY_WIDE_BATCH sources: fewer
# units compile the shared headers' templates fewer times (their file-scope names do not clash).
set(QB_UNITY_WIDE_BATCH 16 CACHE STRING "Sources per unity unit of the layers in QB_UNITY_WIDE_LAYERS (sanitizer build)")
set(QB_UNITY_WIDE_LAYERS market signals ai trading backtest bot telegram_bot)
option(QB_UNITY_WIDE "The layers in QB_UNITY_WIDE_LAYERS in units of QB_UNITY_WIDE_BATCH without the sanitizers too" OFF)

# Layers whose sources stay units of their own in a unity build: the network layer's few sources each
# instantiate much of Beast, and as one unit they make the build's largest compile job (memory and time).
set(QB_NO_UNITY_LAYERS "" CACHE STRING "Layers compiled source by source with QB_UNITY")

# Unity units include the sources, so GCC takes their anonymous-namespace types for a header's.
function(qb_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QB_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(qb_layer_target dir out)
  string(REPLACE "/" "_" name "qb_${dir}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# qb_add_layer(<folder> [DEPS <lower folders>...] [PACKAGES <ssl|icu|yaml|...>...])
function(qb_add_layer dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PACKAGES" ${ARGN})
  list(FIND QB_LAYERS "${dir}" own)
  if(own LESS 0)
    message(FATAL_ERROR "src/${dir} is not listed in cmake/layers.txt")
  endif()
  set(links qb_deps)
  foreach(dep IN LISTS ARG_DEPS)
    list(FIND QB_LAYERS "${dep}" rank)
    if(rank LESS 0 OR NOT rank LESS own)
      message(FATAL_ERROR "layer ${dir} may not link ${dep}: only the layers below it in cmake/layers.txt")
    endif()
    qb_layer_target("${dep}" dep_target)
    if(NOT TARGET ${dep_target})
      message(FATAL_ERROR "layer ${dir} links ${dep}, which has no library (yet)")
    endif()
    list(APPEND links ${dep_target})
  endforeach()
  foreach(pkg IN LISTS ARG_PACKAGES)
    if(NOT DEFINED QB_PKG_${pkg})
      message(FATAL_ERROR "unknown package ${pkg} for layer ${dir}")
    endif()
    list(APPEND links ${QB_PKG_${pkg}})
  endforeach()

  qb_layer_target("${dir}" name)
  # A layer folder may group its sources in sub-folders (telegram_bot/ai/); they are part of its library.
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(/main|_main)\\.cpp$")
  if(NOT srcs)
    message(FATAL_ERROR "src/${dir} has no sources")
  endif()
  if(QB_SHARED_LAYERS)
    add_library(${name} SHARED ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  # The compiled parts of header-only libraries stay units of their own.
  foreach(src IN LISTS srcs)
    if(src MATCHES "_impl\\.cpp$")
      set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(QB_UNITY)
    # The folder's sources compile as a few large units: headers and shared instantiations once.
    qb_unity(${name})
    if((QB_SANITIZE OR QB_UNITY_WIDE) AND dir IN_LIST QB_UNITY_WIDE_LAYERS)
      set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${QB_UNITY_WIDE_BATCH})
    endif()
    if(dir IN_LIST QB_NO_UNITY_LAYERS)
      set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    endif()
  endif()
  target_link_libraries(${name} PUBLIC ${links})
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  set(pch qb_layer_pch)
  if(QB_COLD_LAYER_OPTIONS AND dir IN_LIST QB_COLD_LAYERS)
    target_compile_options(${name} PRIVATE ${QB_COLD_LAYER_OPTIONS})
    set(pch qb_cold_layer_pch)
  endif()
  if(QB_PCH)
    target_precompile_headers(${name} REUSE_FROM ${pch})
  endif()
  if(QB_PACKAGED)
    target_compile_definitions(${name} PRIVATE QB_PACKAGED=1)
  endif()
  set(QB_LAYER_LIBS ${QB_LAYER_LIBS} ${name} PARENT_SCOPE)
endfunction()
