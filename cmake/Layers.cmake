# The layers of the code, lowest first: one static library per folder of src/, each linked to the
# layer below it (and so to everything under that). A layer's include path holds its own folder and
# the folders below it, nothing else (symbolic links under build/layers/NAME/): a source that includes
# a header of a higher layer does not compile. scripts/check-layers.sh applies the same order to every
# include of every file (headers too), and `./test.sh` runs it as the test `layers.includes`.
#
#   common       texts, strings, numbers, time texts, CRC-32, Log, version
#   diagnostics  crash handler, threads with alternate signal stacks
#   settings     profile files, system.ini, program folder, start-up
#   record       the miner record, the column catalogue, status words
#   protocol     the miner interface: connections, frames, cipher, per-miner exchanges
#   status       reply parsers and status queries
#   automation   watchdog rules, curtailment schedule, audit log, injectable clock (decides; the app acts)
#   history      the history store (SQLite), its writer thread, queries and texts
#   access       users, API tokens, roles and the one permission table, logins, the audit trail
#   export       data table, HTTP service, metrics, JSON, CSV
#   vendor       vendor notices, release history, downloads
#   workers      address queue, worker pool, connect stage, exchange engine
#   operations   dispatch, jobs, checks, busy list, upgrade, firmware files
#   fleet        IP sections, miner table, scanner, monitoring loop, table rebuilder, verb targets
#   bind         static addresses bound to positions
#   cli          the command line's option tables, parser, session and printing
#   app          ToolCore, the headless mode, the verbs, main()
#   ui           the window (Qt), only with TARNIX_WITH_WINDOW
set(TARNIX_LAYERS common diagnostics settings record protocol status automation history access export vendor workers operations fleet bind cli app)

# What each layer needs from outside the project.
set(TARNIX_LAYER_LIBS_common easylogging Threads::Threads)
set(TARNIX_LAYER_LIBS_diagnostics ${CMAKE_DL_LIBS})
set(TARNIX_LAYER_LIBS_protocol OpenSSL::Crypto)
set(TARNIX_LAYER_LIBS_export OpenSSL::SSL)
set(TARNIX_LAYER_LIBS_vendor CURL::libcurl)
set(TARNIX_LAYER_LIBS_history SQLite::SQLite3)
set(TARNIX_LAYER_LIBS_access PkgConfig::Sodium)
set(TARNIX_LAYER_LIBS_app nlohmann_json::nlohmann_json)

# tarnix_layer_include_dir(NAME [FOLDERS...]): build/layers/NAME holding a link to each folder.
function(tarnix_layer_include_dir name)
  set(dir ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${dir})
  foreach(folder ${ARGN})
    if(NOT EXISTS ${dir}/${folder})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${dir}/${folder} SYMBOLIC)
    endif()
  endforeach()
endfunction()

set(tarnix_below "")
set(tarnix_previous "")
foreach(layer ${TARNIX_LAYERS})
  list(APPEND tarnix_below ${layer})
  tarnix_layer_include_dir(${layer} ${tarnix_below})
  file(GLOB tarnix_layer_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp)
  add_library(tarnix_${layer} STATIC ${tarnix_layer_sources})
  target_include_directories(tarnix_${layer} PUBLIC ${CMAKE_BINARY_DIR}/layers/${layer})
  if(tarnix_previous)
    target_link_libraries(tarnix_${layer} PUBLIC tarnix_${tarnix_previous})
  endif()
  if(TARNIX_LAYER_LIBS_${layer})
    target_link_libraries(tarnix_${layer} PUBLIC ${TARNIX_LAYER_LIBS_${layer}})
  endif()
  set(tarnix_previous ${layer})
endforeach()

# Everything but the window, for the executables, the tests and the benchmarks.
add_library(tarnix_core INTERFACE)
target_link_libraries(tarnix_core INTERFACE tarnix_app)
