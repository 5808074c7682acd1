# The package's interpreter-free core: the sources that include no interpreter or nanobind header, built as a
# static library without Python's include path (so that an interpreter header slipping into one of them fails
# the build). The extension links it; tests/native/ builds its native tests against it.
#
# Included by the top-level CMakeLists.txt and by tests/native/CMakeLists.txt. Reads MORVANE_WERROR and MORVANE_SANITIZE, and
# sets MORVANE_WARNING_FLAGS, the warnings of every target, and MORVANE_SANITIZE_FLAGS, the sanitizers' compiler
# flags, for the targets that link the library.

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
# GEOS's C API (3.8 or later), through the CMake package that GEOS installs, or through its pkg-config file
# where a distribution ships only that.
find_package(GEOS 3.8 CONFIG QUIET)
if(TARGET GEOS::geos_c)
  set(MORVANE_GEOS_C GEOS::geos_c)
else()
  pkg_check_modules(GEOS_PC REQUIRED IMPORTED_TARGET geos>=3.8)
  set(MORVANE_GEOS_C PkgConfig::GEOS_PC)
endif()

# The warnings of every target. Under clang they include its thread-safety analysis over the annotations of
# utils/thread_safety.hpp (-Wthread-safety-beta checks the stated lock order): with MORVANE_WERROR a guarded field
# used without its lock, a function that requires a lock called without it, or two locks taken against their
# stated order fail the build. tests/test_thread_safety.py runs the same analysis over every source when the build
# uses another compiler.
set(MORVANE_WARNING_FLAGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND MORVANE_WARNING_FLAGS -Wthread-safety -Wthread-safety-beta)
endif()

get_filename_component(MORVANE_SRC_DIR "${CMAKE_CURRENT_LIST_DIR}/../src" ABSOLUTE)
# By name: a new interpreter-free source joins here, and so leaves the extension's own list.
set(MORVANE_CORE_SOURCES
  morvane_protocol/base_runner/idle_read_slack.cpp
  morvane_protocol/base_runner/output_scan.cpp
  morvane_protocol/base_runner/send_backlog.cpp
  morvane_protocol/base_runner/send_events.cpp
  morvane_protocol/base_runner/utf8_cut.cpp
  morvane_protocol/utils/auto_annotation_task/frame_drop.cpp
  morvane_protocol/utils/auto_annotation_task/geometry.cpp
  morvane_protocol/utils/auto_annotation_task/live_pacing.cpp
  morvane_protocol/utils/auto_annotation_task/prediction_filter.cpp
  morvane_protocol/utils/auto_annotation_task/time_of_day.cpp
  morvane_protocol/utils/child_origins.cpp
  morvane_protocol/utils/child_process.cpp
  morvane_protocol/utils/child_reaper.cpp
  morvane_protocol/utils/child_registry.cpp
  morvane_protocol/utils/command_line.cpp
  morvane_protocol/utils/input_formats.cpp
  morvane_protocol/utils/input_source.cpp
  morvane_protocol/utils/nut_reader.cpp
  morvane_protocol/utils/pid_control.cpp
  morvane_protocol/utils/process_table.cpp
  morvane_protocol/utils/settings.cpp
  morvane_protocol/utils/shell_words.cpp
  morvane_protocol/utils/stderr_tee.cpp
  morvane_protocol/utils/wire.cpp)
list(TRANSFORM MORVANE_CORE_SOURCES PREPEND "${MORVANE_SRC_DIR}/")

add_library(morvane_core STATIC ${MORVANE_CORE_SOURCES})
# Linked into the extension (a shared object), and kept out of its exported symbols like the extension's own.
set_target_properties(morvane_core PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(morvane_core PUBLIC "${MORVANE_SRC_DIR}")
target_compile_options(morvane_core PRIVATE ${MORVANE_WARNING_FLAGS})
if(MORVANE_WERROR)
  target_compile_options(morvane_core PRIVATE -Werror)
endif()
target_link_libraries(morvane_core PUBLIC PkgConfig::FFMPEG ${MORVANE_GEOS_C})

# AddressSanitizer and UndefinedBehaviorSanitizer; a report of either ends the process (no recovery), so that
# no report goes unnoticed in a run that otherwise passes.
set(MORVANE_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
if(MORVANE_SANITIZE)
  target_compile_options(morvane_core PRIVATE ${MORVANE_SANITIZE_FLAGS})
  target_link_options(morvane_core INTERFACE -fsanitize=address,undefined)
endif()
